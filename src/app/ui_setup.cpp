/*
 * Applies the process-wide locale, names, style, font and settings, then picks the video path. All
 * of it has to be in place before the first Quick window, whose graphics API can't be changed
 * afterwards.
 */
#include "ui_setup.h"

#include "service/settings.h"
#include "video_path.h"

#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQuickStyle>

namespace kestrove {

void prepareApplication()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QGuiApplication::setApplicationName(QStringLiteral("kestrove-viewer"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kestrove Viewer"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFont font(QStringLiteral("Roboto"));
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
    Settings::loadAtStart();
    chooseVideoPath();
}

} // namespace kestrove
