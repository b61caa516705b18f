// The session's lifecycle in the real window against the dev service and dev host: the
// keyboard is grabbed only while the session is live, losing only the signaling socket keeps
// the session usable, and losing the host brings the lost-connection overlay.

#include "gui/shell/app_state.h"
#include "e2e_fixture.h"
#include "input/native_key_hook.h"
#include "gui/screens/session_view.h"
#include "support/qml_app.h"

#include <QQuickWindow>
#include <X11/Xlib.h>
#include <csignal>

using namespace kestrove;
using namespace kestrove::test;

namespace {

// Whether another X client holds the keyboard: a second client of our own tries to grab it.
bool keyboardGrabbedElsewhere()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return result == AlreadyGrabbed;
}

} // namespace

class TestE2eLifecycle : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    std::unique_ptr<DevHostProcess> host;
    std::unique_ptr<QmlApp> app;

    QQuickItem *item(const char *name) const { return app->find(QString::fromLatin1(name)); }
    ViewerSession *session() const { return app->state()->session(); }

    void connectTo()
    {
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("connectScreen"), 15000);
        app->typeInto(item("deviceIdField"), QString::fromLatin1(DevService::demoDeviceId));
        if (!item("unattendedPasswordField")) {
            app->click(item("unattendedSwitch"));
            QTRY_VERIFY(item("unattendedPasswordField"));
        }
        app->typeInto(item("unattendedPasswordField"), QStringLiteral("s3cret"));
        app->click(item("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("sessionView"), 15000);
    }

    void disconnect()
    {
        app->click(item("disconnectButton"));
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
    }

    // A click in the middle of the remote screen reaches the host.
    bool inputReachesHost()
    {
        const qsizetype before = host->logTexts(QStringLiteral("input")).size();
        QQuickItem *remote = item("remoteScreen");
        if (!remote)
            return false;
        const QPointF middle = remote->mapToScene(QPointF(remote->width() / 2, remote->height() / 2));
        QTest::mouseClick(app->window(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            for (const QString &m : host->logTexts(QStringLiteral("input")).mid(before))
                if (m.startsWith(QLatin1String("{\"t\":\"down\"")))
                    return true;
            QTest::qWait(100);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        installNativeKeyHook();
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
        useLocalService(service->apiPort(), service->signalingPort());
        app = std::make_unique<QmlApp>();
        app->window()->setPosition(0, 0);
        app->window()->resize(1200, 760);
        app->window()->requestActivate();
        QTRY_VERIFY(app->window()->isActive());
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("loginScreen"));
        app->typeInto(item("emailField"), QString::fromLatin1(DevService::demoEmail));
        app->typeInto(item("passwordField"), QString::fromLatin1(DevService::demoPassword));
        app->key(Qt::Key_Return);
        QVERIFY(!keyboardGrabbedElsewhere());
    }

    // The host agent is not running: the session never goes live, so the system keys and the
    // keyboard stay with this computer although the toggle says they are to be captured.
    void noGrabBeforeLive()
    {
        host.reset();
        connectTo();
        auto *state = app->window()->findChild<SessionViewState *>();
        QVERIFY(state);
        QVERIFY(state->keysCaptured());
        QTest::qWait(1500);
        QVERIFY(app->window()->isActive());
        QVERIFY(session()->lifecycle() != ViewerSession::Lifecycle::Live);
        QVERIFY(!state->captureRequested());
        QVERIFY(!keyboardGrabbedElsewhere());
        disconnect();
    }

    // The service drops the viewer's signaling socket under a live session: the status says
    // so, and nothing else changes: no overlay, the picture goes on, input reaches the host,
    // the keyboard stays grabbed. The host then dies: the overlay comes and the grab goes.
    void signalingLostThenMediaLost()
    {
        host = std::make_unique<DevHostProcess>(*service, QStringList{"--password", "s3cret"});
        QVERIFY2(host->waitReady(), host->errors().constData());
        connectTo();
        QTRY_VERIFY_WITH_TIMEOUT(session()->lifecycle() == ViewerSession::Lifecycle::Live, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(session()->hasControl(), 10000);
        QTRY_VERIFY(item("remoteScreen") && item("remoteScreen")->hasActiveFocus());
        QTRY_VERIFY_WITH_TIMEOUT(keyboardGrabbedElsewhere(), 5000);

        service->dropViewers();
        QTRY_COMPARE_WITH_TIMEOUT(session()->status(), QStringLiteral("server disconnected"), 10000);
        QCOMPARE(session()->lifecycle(), ViewerSession::Lifecycle::SignalingLost);
        QTest::qWait(500);
        QVERIFY(!item("lostOverlay"));
        QCOMPARE(item("toolbarStatus")->property("text").toString(), QStringLiteral("server disconnected"));
        const quint64 decoded = session()->renderer()->frameStats().decoded;
        QTRY_VERIFY_WITH_TIMEOUT(session()->renderer()->frameStats().decoded > decoded + 5, 10000);
        QVERIFY(inputReachesHost());
        QVERIFY(keyboardGrabbedElsewhere());

        ::kill(pid_t(host->pid()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(item("lostOverlay"), 60000);
        QCOMPARE(session()->status(), QStringLiteral("connection failed"));
        QCOMPARE(session()->lifecycle(), ViewerSession::Lifecycle::MediaLost);
        QTRY_VERIFY(!keyboardGrabbedElsewhere());
        app->click(item("backButton"));
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        host.reset();
    }
};

QTEST_MAIN(TestE2eLifecycle)
#include "test_e2e_lifecycle.moc"
