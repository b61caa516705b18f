// Quitting: an open session is disposed of before the program exits, and a second request or
// the bound on the whole quit exits without waiting further, but only once what the disposal
// still holds (its peer connection, the pipeline behind it) has been stopped.

#include "gui/shell/app_state.h"
#include "gui/shell/quit_coordinator.h"
#include "session/session_release.h"
#include "support/await.h"
#include "support/fake_platform.h"

#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

class TestQuitCoordinator : public QObject {
    Q_OBJECT

    struct Rig {
        FakePlatform fakes;
        KestroveViewerAppState shell;
        QPointer<ViewerSession> session;
        QList<int> exits;
        QuitCoordinator quit;

        explicit Rig(bool withShell, int limitMs = 60000)
            : quit([this, withShell] { return withShell ? &shell : nullptr; }, [this](int code) { exits << code; },
                   limitMs)
        {
            auto *s = new ViewerSession(QString(), fakes.platform());
            await(s->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), {}));
            session = s;
            shell.onConnected(s);
        }
    };

private slots:
    void cleanup() { abandonReleases(); }

    // What ends the quit, and what has been stopped by the time the program exits.
    void quit_data()
    {
        QTest::addColumn<bool>("withShell");
        QTest::addColumn<bool>("closeHangs");  // the peer connection's close never completes
        QTest::addColumn<QString>("then");     // "" | "again" | "bound"
        QTest::addColumn<bool>("disposedFirst"); // the disposal ran to its end before the exit
        QTest::newRow("no window yet") << false << false << "" << false;
        QTest::newRow("session disposed, then exit") << true << false << "" << true;
        QTest::newRow("second request cuts a hung disposal") << true << true << "again" << false;
        QTest::newRow("bound cuts a hung disposal") << true << true << "bound" << false;
    }

    void quit()
    {
        QFETCH(bool, withShell);
        QFETCH(bool, closeHangs);
        QFETCH(QString, then);
        QFETCH(bool, disposedFirst);
        Rig rig(withShell, then == u"bound" ? 200 : 60000);
        rig.fakes.webrtc.closeGate.held = closeHangs;

        rig.quit.requestQuit();
        if (closeHangs) {
            QTest::qWait(50);
            QCOMPARE(rig.exits, QList<int>{}); // still waiting for the host's goodbye
            QVERIFY(rig.fakes.pc());
            QCOMPARE(sessionsBeingReleased(), 1);
            if (then == u"again")
                rig.quit.requestQuit();
        }
        QTRY_COMPARE(rig.exits, QList<int>{0});
        // Whatever the way out, nothing of the session runs on into the exit.
        QCOMPARE(sessionsBeingReleased(), 0);
        if (withShell) {
            QVERIFY(!rig.session);
            QVERIFY(!rig.fakes.pc());
            QVERIFY(!rig.shell.session());
        }
        QCOMPARE(rig.fakes.log.contains(QStringLiteral("renderer.dispose")), disposedFirst);

        // Later requests and the bound do not exit twice.
        rig.quit.requestQuit();
        QTest::qWait(then == u"bound" ? 300 : 10);
        QCOMPARE(rig.exits, QList<int>{0});
        rig.fakes.webrtc.closeGate.release(); // a disposal abandoned is never resumed into freed memory
        QTest::qWait(10);
    }
};

QTEST_MAIN(TestQuitCoordinator)
#include "test_quit_coordinator.moc"
