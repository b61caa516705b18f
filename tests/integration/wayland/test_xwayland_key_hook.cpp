// The X11 key hook under XWayland on a Wayland desktop (the viewer forced to xcb inside a
// headless sway): an X grab cannot take the compositor's shortcuts, so the hook grabs nothing
// and says why instead of claiming the capture.

#include "input/key_capture.h"
#include "input/native_key_hook.h"
#include "support/await.h"
#include "sway_session.h"

#include <QGuiApplication>
#include <QRasterWindow>
#include <QtTest>

using namespace kestrove;
using kestrove::test::await;
using kestrove::test::SwaySession;

class TestXwaylandKeyHook : public QObject {
    Q_OBJECT

private slots:
    void captureIsRefusedAndTheDesktopKeepsItsKeys()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb") || !SwaySession::available())
            QSKIP("needs XWayland in the sway session of with-sway.sh");
        SwaySession sway;
        QVERIFY(sway.ok());
        QRasterWindow window;
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(QGuiApplication::applicationState() == Qt::ApplicationActive);

        QVERIFY(installNativeKeyHook());
        int reports = 0;
        QStringList refusals;
        KeyCapture capture([&reports](const QString &, int, bool, bool, bool) { ++reports; });
        capture.setOnRefusal([&refusals](const QString &refusal) { refusals << refusal; });
        await(capture.setCapture(true), 5000);
        QTRY_COMPARE(refusals, QStringList{"this window runs through XWayland, whose grabs cannot take them"});

        SwaySession::clearTraces();
        QVERIFY(SwaySession::keys({"-M", "logo", "-k", "e", "-m", "logo"}));
        QTRY_VERIFY(SwaySession::traced(QStringLiteral("super-e")));
        QTest::qWait(200);
        QCOMPARE(reports, 0);
        await(capture.setCapture(false), 5000);
    }
};

QTEST_MAIN(TestXwaylandKeyHook)
#include "test_xwayland_key_hook.moc"
