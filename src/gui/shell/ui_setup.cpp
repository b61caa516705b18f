#include "gui/shell/ui_setup.h"

#include "service/settings.h"
#include "gui/video/video_path.h"

#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQuickStyle>

namespace kestrove {

void nameApplication()
{
    // No display name: Qt would append it to every window title that does not end with it.
    QGuiApplication::setApplicationName(QStringLiteral("kestrove-viewer"));
}

void prepareApplication()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    nameApplication();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFont font(QStringLiteral("Roboto"));
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
    Settings::loadAtStart();
    chooseVideoPath();
}

} // namespace kestrove
