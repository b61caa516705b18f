// The toolbar's "Capture system keys" toggle through the real QML, with the native side of the
// key hook played by the test: it never shows a capture that the desktop refuses, and says why.

#include "gui/shell/app_state.h"
#include "input/method_channel.h"
#include "input/native_key_hook.h"
#include "gui/screens/session_view.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/qml_app.h"
#include "support/recording_https_server.h"
#include "support/test_env.h"

#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

// All slots share one app and one session. Setup leaves the toggle on, and the tests then run in
// the order declared, each starting by sending a refusal or a grant, so none relies on what the
// one before left.
class TestKeyCaptureToggle : public QObject {
    Q_OBJECT

    MethodChannel native{keyHookChannelName, ChannelSide::Native};
    std::unique_ptr<RecordingHttpsServer> server;
    std::unique_ptr<FakePlatform> fake;
    std::unique_ptr<QmlApp> app;
    // Arguments of the setCapture calls that reached the native side, oldest first; both handlers
    // in this class append to it.
    QList<bool> setCaptureCalls;

    QQuickItem *toggle() const { return app->find(QStringLiteral("keysButton")); }
    // Plays the native side reporting its capture state. A null string means the keys were
    // granted; other text is the reason for a refusal.
    void tell(const QString &refusal)
    {
        native.send(QStringLiteral("captureState"), QVariantMap{{QStringLiteral("refusal"), refusal}});
    }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        // Installed before the app exists, so that its first setCapture call finds somebody to
        // answer. Without a handler the toggle would go to the refusal that noHookIsARefusal
        // checks.
        native.setMethodCallHandler([this](const QString &method, const QVariant &argument) {
            if (method == QLatin1String("setCapture"))
                setCaptureCalls << argument.toBool();
            return MethodResult::success();
        });
        server = std::make_unique<RecordingHttpsServer>();
        useLocalService(server->port(), 1);
        fake = std::make_unique<FakePlatform>();
        app = std::make_unique<QmlApp>();
        app->window()->requestActivate();
        QTRY_VERIFY(app->window()->isActive());
        // Queued before the login, which awaits this reply.
        server->enqueue(RecordingHttpsServer::response(200, {{"Content-Type", "application/json"}, {"Set-Cookie", "ks_session=c1"}}, "{}"));
        await(app->state()->api()->login(QStringLiteral("a"), QStringLiteral("b")));
        app->state()->onSignedIn();
        auto *session = new ViewerSession(QString(), fake->platform());
        await(session->initRenderer());
        await(session->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), std::nullopt));
        fake->channel(QStringLiteral("input"))->setState(DataChannelState::Open);
        app->state()->onConnected(session);
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("sessionView"));
        fake->pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("s")});
        QTRY_VERIFY(app->find(QStringLiteral("remoteScreen")));
        // The request must reach the native side and the toggle must read on before a test runs,
        // since the tests watch for changes from that state.
        QTRY_VERIFY(setCaptureCalls.contains(true));
        QTRY_VERIFY(toggle() && toggle()->property("on").toBool());
    }

    void cleanupTestCase()
    {
        // The app goes first, while the fake platform that its session was built on still exists.
        app.reset();
        fake.reset();
        native.setMethodCallHandler({});
    }

    void refusalTurnsTheToggleOffAndSaysWhy_data()
    {
        QTest::addColumn<QString>("refusal");
        QTest::newRow("no protocol") << "it offers applications no way to take them";
        QTest::newRow("through XWayland") << "this window runs through XWayland, whose grabs cannot take them";
    }

    void refusalTurnsTheToggleOffAndSaysWhy()
    {
        QFETCH(QString, refusal);
        tell(refusal);
        // The message needs the event loop to arrive, so this polls. The tip is then compared
        // without waiting: it has to change together with the toggle.
        QTRY_VERIFY(!toggle()->property("on").toBool());
        QCOMPARE(toggle()->property("tip").toString(), QStringLiteral("This desktop keeps its system keys: ") + refusal);

        // Granted after all: on again, with its usual tip.
        tell(QString());
        QTRY_VERIFY(toggle()->property("on").toBool());
        QVERIFY(toggle()->property("tip").toString().startsWith(QLatin1String("System keys (Alt+Tab, Super) go to the remote machine")));
    }

    // With no hook behind the channel nothing holds the keys: a refusal, not a toggle that
    // reads "on".
    void noHookIsARefusal()
    {
        tell(QString());
        // After the grant the toggle is off only if the user's own choice is off, and one click
        // then turns it on.
        if (!toggle()->property("on").toBool())
            app->click(toggle());
        QTRY_VERIFY(toggle()->property("on").toBool());
        native.setMethodCallHandler({});
        app->click(toggle()); // off
        // Turning off needs no answer from the native side, so it works without a handler.
        QTRY_VERIFY(!toggle()->property("on").toBool());
        app->click(toggle()); // on again, with nobody to answer
        QTRY_COMPARE(toggle()->property("tip").toString(),
                     QStringLiteral("This desktop keeps its system keys: the viewer has no key hook for it"));
        QVERIFY(!toggle()->property("on").toBool());
        // Puts the recording handler back, so that the next slot has a native side that answers.
        native.setMethodCallHandler([this](const QString &method, const QVariant &argument) {
            if (method == QLatin1String("setCapture"))
                setCaptureCalls << argument.toBool();
            return MethodResult::success();
        });
    }

    // The user's own "off" keeps its tip even while the desktop refuses.
    void userOffIsNotARefusal()
    {
        tell(QStringLiteral("it took them back"));
        QTRY_VERIFY(!toggle()->property("on").toBool());
        // The toggle reads off because of the refusal, while the user's choice is still on. This
        // click therefore turns the choice off, and the tip changes from the refusal to the user's
        // own "off".
        app->click(toggle());
        QTRY_VERIFY(toggle()->property("tip").toString().startsWith(QLatin1String("System keys stay on this computer")));
        QVERIFY(!toggle()->property("on").toBool());
    }
};

QTEST_MAIN(TestKeyCaptureToggle)
#include "test_key_capture_toggle.moc"
