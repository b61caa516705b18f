/*
 * Prepares the process for UI tests, loads the application's QML window and sends input events to
 * it. Items are looked up by objectName through the visual tree, and the item found is then passed
 * to the click and typing helpers. When loading fails, m_window stays null and the lookups return
 * null or an empty name.
 */
#include "qml_app.h"

#include "gui/shell/app_state.h"
#include "gui/shell/ui_setup.h"
#include "gui/video/video_path.h"

#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(KestrovePlugin)

namespace kestrove::test {

void prepareUiForTests()
{
    // A fixed locale, style, font and pixel size keep texts and layout the same from machine to
    // machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    nameApplication();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QFont font(QStringLiteral("Roboto"));
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
    chooseVideoPath();
}

QmlApp::QmlApp()
{
    m_engine.load(QUrl(QStringLiteral("qrc:/Kestrove/KestroveViewerApp.qml")));
    if (!m_engine.rootObjects().isEmpty())
        m_window = qobject_cast<QQuickWindow *>(m_engine.rootObjects().first());
    if (m_window) {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }
}

KestroveViewerAppState *QmlApp::state() const
{
    return m_window ? m_window->findChild<KestroveViewerAppState *>() : nullptr;
}

namespace {
// Walks the visual tree: items made by a Loader have no QObject parent to search through.
QQuickItem *findShown(QQuickItem *item, const QString &name)
{
    // A hidden item ends the walk for its whole subtree, so a name inside an invisible screen is
    // not found.
    if (!item->isVisible())
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findShown(child, name))
            return found;
    return nullptr;
}
} // namespace

QQuickItem *QmlApp::find(const QString &objectName) const
{
    return m_window ? findShown(m_window->contentItem(), objectName) : nullptr;
}

QString QmlApp::currentScreen() const
{
    for (const QString name : {QStringLiteral("loginScreen"), QStringLiteral("connectScreen"), QStringLiteral("sessionView")})
        if (find(name))
            return name;
    return {};
}

void QmlApp::click(QQuickItem *item, Qt::MouseButton button) const
{
    QVERIFY(item);
    // The centre is computed in the item's own coordinates and then mapped: an unscaled 100x40
    // item at scene position (10, 20) is clicked at (60, 40).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(m_window, button, Qt::NoModifier, centre.toPoint());
}

void QmlApp::typeInto(QQuickItem *field, const QString &text) const
{
    QVERIFY(field);
    field->forceActiveFocus();
    for (QChar c : text) {
        if (c.unicode() < 0x80 && c.isPrint()) {
            QTest::keyClick(m_window, char(c.unicode()));
        } else {
            // Characters outside printable ASCII have no key code to simulate, so they travel as
            // the text of an unknown key, which is what a text field inserts.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(m_window, &press);
            QCoreApplication::sendEvent(m_window, &release);
        }
    }
}

void QmlApp::key(int key, Qt::KeyboardModifiers mods) const
{
    QTest::keyClick(m_window, Qt::Key(key), mods);
}

} // namespace kestrove::test
