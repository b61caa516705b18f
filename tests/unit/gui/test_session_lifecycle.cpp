// The session's lifecycle and what the session screen decides from it (the lost-connection
// overlay, system key capture, Reconnect offered), over fakes that fire the stack's events in
// exact orders; and Reconnect as the shell runs it: bounded in time, and never re-sending a
// password the host refused.

#include "gui/shell/app_state.h"
#include "gui/screens/connect_screen.h"
#include "gui/screens/session_view.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/recording_https_server.h"
#include "support/test_env.h"

#include <QtTest>
#include <list>

using namespace kestrove;
using namespace kestrove::test;
using Lifecycle = ViewerSession::Lifecycle;

namespace {

const QByteArray jsonType = "application/json";
QByteArray json(int status, const QByteArray &body) { return RecordingHttpsServer::response(status, {{"Content-Type", jsonType}}, body); }

// A session on fakes, shown by a screen state whose remote area has the focus.
struct Shown {
    // Built first and destroyed last: the session runs on these fakes, and the view points at the
    // session.
    FakePlatform fakes;
    std::unique_ptr<ViewerSession> session = std::make_unique<ViewerSession>(QString(), fakes.platform());
    SessionViewState view;

    // The view is attached and started before the session is, so it sees each event from the first
    // one on. The remote area begins with the focus because capture of system keys depends on it,
    // and rows that want it elsewhere fire "unfocus". The no-answer delay is cut so that the short
    // wait in lifecycle() outlasts it.
    Shown()
    {
        view.setNoAnswerDelay(1);
        view.setSession(session.get());
        view.start();
        view.setRemoteFocused(true);
    }

    // Runs one named step, so that a data row can spell out an exact order of events as a list of
    // strings. Steps on the socket, the peer connection or a channel act on what the session has
    // opened on the fakes, so rows list "start" before them. An unknown name is recorded as a
    // failure, but QFAIL returns from this function alone and the caller's loop goes on.
    void fire(const QString &event)
    {
        if (event == u"start")
            await(session->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), std::nullopt));
        else if (event == u"badToken")
            await(session->start(Json{{"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), std::nullopt));
        else if (event == u"answer")
            fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        else if (event == u"track")
            fakes.pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("s")});
        else if (event == u"wsError")
            fakes.ws()->fail(QStringLiteral("gone"));
        else if (event == u"wsEnd")
            fakes.ws()->end();
        else if (event == u"pcFailed")
            fakes.pc()->setState(PeerConnectionState::Failed);
        else if (event == u"pcClosed")
            fakes.pc()->setState(PeerConnectionState::Closed);
        else if (event == u"ctrlOpen")
            fakes.channel(QStringLiteral("control"))->setState(DataChannelState::Open);
        else if (event == u"approved")
            fakes.channel(QStringLiteral("control"))->receiveText(R"({"type":"approved"})");
        else if (event == u"ok")
            fakes.channel(QStringLiteral("control"))->receiveText(R"({"ok":true})");
        else if (event == u"wrongPassword")
            fakes.channel(QStringLiteral("control"))->receiveText(R"({"reason":"wrong-password"})");
        else if (event == u"denied")
            fakes.channel(QStringLiteral("control"))->receiveText(R"({"type":"denied"})");
        else if (event == u"dispose")
            await(session->dispose());
        else if (event == u"unfocus")
            view.setRemoteFocused(false);
        else if (event == u"focus")
            view.setRemoteFocused(true);
        else if (event == u"keysOff")
            view.setKeysCaptured(false);
        else if (event == u"keysOn")
            view.setKeysCaptured(true);
        else
            QFAIL(qPrintable(event));
    }
};

} // namespace

class TestSessionLifecycle : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingHttpsServer> server;
    // A list and not a vector, because its elements keep their address while Reconnect adds more,
    // and sessions made earlier still run on theirs.
    std::list<FakePlatform> platforms; // outlive every session made on them
    // Copied into the new platform when the session factory runs, so a test sets it before it
    // reconnects. Sessions a test makes by hand do not see it.
    QStringList refuseNext;            // what the next session's stack refuses

private slots:
    // Reconnect gets its new session from this factory. Each one has a platform of its own, added
    // at the end of the list, which is how a test finds the fakes behind a session it did not
    // create: platforms.back().
    void initTestCase()
    {
        ConnectScreenState::setSessionFactory([this](const QString &email) {
            platforms.emplace_back().webrtc.refuse = refuseNext;
            return new ViewerSession(email, platforms.back().platform());
        });
    }

    // A new server for each row, so that an answer queued but not fetched in one cannot be served
    // in the next.
    void init()
    {
        server = std::make_unique<RecordingHttpsServer>();
        useLocalService(server->port(), 1);
    }

    // Runs after a failed test too, which matters because the deadline outlives the test that
    // shortens it. The platforms are kept, so a disposal still under way does not lose its fakes.
    void cleanup()
    {
        setTransferDeadline(std::chrono::seconds(15));
        refuseNext.clear();
    }

    // The three flags follow from the lifecycle. The lost overlay belongs to MediaLost alone.
    // Capture needs a picture that still runs (Live or SignalingLost), the focus, and keys not
    // left local. Reconnect is offered while there is no picture or once it is lost, but not after
    // the session was disposed of.
    void lifecycle_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<Lifecycle>("lifecycle");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("lostOverlay");
        QTest::addColumn<bool>("capture");
        QTest::addColumn<bool>("reconnectOffered"); // once the no-answer delay has passed

        const QString connected = QStringLiteral("connected");
        const QString serverDisconnected = QStringLiteral("server disconnected");
        const QString failed = QStringLiteral("connection failed");
        // The shortest way to Live: the answer alone gives Negotiating, and the video track
        // completes it.
        const QStringList live{"start", "answer", "track"};

        QTest::newRow("created") << QStringList{} << Lifecycle::Connecting << "idle" << false << false << true;
        QTest::newRow("started") << QStringList{"start"} << Lifecycle::Connecting << "connecting to server…" << false << false << true;
        QTest::newRow("answered") << QStringList{"start", "answer"} << Lifecycle::Negotiating << "negotiating…" << false << false << true;
        QTest::newRow("live") << live << Lifecycle::Live << connected << false << true << false;
        QTest::newRow("live, focus elsewhere") << live + QStringList{"unfocus"} << Lifecycle::Live << connected << false << false << false;
        QTest::newRow("live, focus back") << live + QStringList{"unfocus", "focus"} << Lifecycle::Live << connected << false << true << false;
        QTest::newRow("live, keys left local") << live + QStringList{"keysOff"} << Lifecycle::Live << connected << false << false << false;
        QTest::newRow("live, keys captured again") << live + QStringList{"keysOff", "keysOn"} << Lifecycle::Live << connected << false << true << false;
        // The signaling socket alone goes: the session stays usable.
        QTest::newRow("signaling ends while live") << live + QStringList{"wsEnd"} << Lifecycle::SignalingLost << serverDisconnected << false << true << false;
        QTest::newRow("signaling fails while live") << live + QStringList{"wsError", "wsEnd"} << Lifecycle::SignalingLost << serverDisconnected << false << true << false;
        QTest::newRow("media lost") << live + QStringList{"pcFailed"} << Lifecycle::MediaLost << failed << true << false << true;
        QTest::newRow("peer connection closed") << live + QStringList{"pcClosed"} << Lifecycle::MediaLost << "closed" << true << false << true;
        // Losing the media outranks having lost the signaling: the session moves on from
        // SignalingLost to MediaLost, and the overlay appears.
        QTest::newRow("signaling, then media lost") << live + QStringList{"wsEnd", "pcFailed"} << Lifecycle::MediaLost << failed << true << false << true;
        // MediaLost is not left again, so a track that arrives late neither hides the overlay nor
        // restarts capture.
        QTest::newRow("a late track does not revive it") << live + QStringList{"pcFailed", "track"} << Lifecycle::MediaLost << failed << true << false << true;
        // The same socket events as in "signaling fails while live", but with no picture yet there
        // is nothing to keep using: the session has failed. No overlay is shown, since no
        // connection was lost that had been up.
        QTest::newRow("signaling lost before media") << QStringList{"start", "wsError", "wsEnd"} << Lifecycle::Failed << serverDisconnected << false << false << true;
        // The status follows the latest event and the lifecycle weighs both: the late track turns
        // the text back to "connected", while the state stays SignalingLost.
        QTest::newRow("media after signaling lost") << QStringList{"start", "answer", "wsEnd", "track"} << Lifecycle::SignalingLost << connected << false << true << false;
        QTest::newRow("peer connection fails first") << QStringList{"start", "answer", "pcFailed"} << Lifecycle::Failed << failed << false << false << true;
        // The token lacks its viewerId. The failure comes back as lifecycle and status text, and
        // the awaited start() still returns normally to the test.
        QTest::newRow("start fails") << QStringList{"badToken"} << Lifecycle::Failed << "error: the connect token has no text \"viewerId\"" << false << false << true;
        // Disposal leaves the last status standing, so "connected" here does not mean that the
        // session is alive; the lifecycle tells that.
        QTest::newRow("disposed while live") << live + QStringList{"dispose"} << Lifecycle::Ended << connected << false << false << false;
    }

    // Fires the row's events in order on a fresh session and judges only the end state. The wait
    // comes before all checks because Reconnect may be offered only once the no-answer delay has
    // passed.
    void lifecycle()
    {
        QFETCH(QStringList, events);
        QFETCH(Lifecycle, lifecycle);
        QFETCH(QString, status);
        QFETCH(bool, lostOverlay);
        QFETCH(bool, capture);
        QFETCH(bool, reconnectOffered);

        Shown shown;
        QVERIFY(!shown.view.captureRequested()); // nothing to send keys to yet
        for (const QString &event : events)
            shown.fire(event);
        QTest::qWait(20); // the no-answer delay
        QCOMPARE(shown.session->lifecycle(), lifecycle);
        QCOMPARE(shown.session->status(), status);
        QCOMPARE(shown.view.connectionLost(), lostOverlay);
        QCOMPARE(shown.view.captureRequested(), capture);
        QCOMPARE(shown.view.reconnectOffered(), reconnectOffered);
        // Ending the screen has to give up system key capture even in the rows where the session
        // is still live, or the keys would stay captured with no screen to use them.
        shown.view.end();
        QVERIFY(!shown.view.captureRequested());
    }

    // The control channel can open before or after the picture (its association waits a round
    // trip or more): once the host has answered, a session with a live picture reads "connected"
    // either way, the answer being the access state's to show; what goes wrong later still shows.
    void statusFollowsMediaAndAccess_data()
    {
        // Status and access are checked side by side because they move separately: a refusal or an
        // approval changes the access, while the text depends on the picture and on the order of
        // events.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("status");
        QTest::addColumn<ViewerSession::Access>("access");
        using Access = ViewerSession::Access;
        const QStringList live{"start", "answer", "track"};
        const QString waiting = QStringLiteral("waiting for host to allow…");
        // Opening the control channel asks for access, and until the host replies the text says
        // so, even over a live picture.
        QTest::newRow("picture, then access asked") << live + QStringList{"ctrlOpen"} << waiting << Access::WaitingApproval;
        QTest::newRow("picture, then approved") << live + QStringList{"ctrlOpen", "approved"} << "connected" << Access::ViewOnly;
        QTest::newRow("picture, then ok") << live + QStringList{"ctrlOpen", "ok"} << "connected" << Access::ViewOnly;
        QTest::newRow("picture, then denied") << live + QStringList{"ctrlOpen", "denied"} << "connected" << Access::Denied;
        QTest::newRow("access asked before the picture") << QStringList{"start", "answer", "ctrlOpen"} << waiting << Access::WaitingApproval;
        // Approval alone does not make the text "connected": it stays on waiting, though access is
        // already ViewOnly, until the track in the next row arrives.
        QTest::newRow("approved before the picture") << QStringList{"start", "answer", "ctrlOpen", "approved"} << waiting << Access::ViewOnly;
        QTest::newRow("approved, then the picture") << QStringList{"start", "answer", "ctrlOpen", "approved", "track"} << "connected" << Access::ViewOnly;
        QTest::newRow("picture, then wrong password") << live + QStringList{"ctrlOpen", "wrongPassword"} << "connected" << Access::WrongPassword;
        QTest::newRow("wrong password, then the picture") << QStringList{"start", "answer", "ctrlOpen", "wrongPassword", "track"} << "connected" << Access::WrongPassword;
        // A later loss replaces "connected" in the text but does not take back the access that was
        // granted.
        QTest::newRow("approved, then signaling ends") << live + QStringList{"ctrlOpen", "approved", "wsEnd"} << "server disconnected" << Access::ViewOnly;
        QTest::newRow("approved, then media lost") << live + QStringList{"ctrlOpen", "approved", "pcFailed"} << "connection failed" << Access::ViewOnly;
        QTest::newRow("approved, then disposed") << live + QStringList{"ctrlOpen", "approved", "dispose"} << "connected" << Access::ViewOnly;
    }

    // No wait is needed here, unlike in lifecycle(): neither value depends on the no-answer delay.
    void statusFollowsMediaAndAccess()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, status);
        QFETCH(ViewerSession::Access, access);
        Shown shown;
        for (const QString &event : events)
            shown.fire(event);
        QCOMPARE(shown.session->status(), status);
        QCOMPARE(shown.session->access(), access);
        shown.view.end();
    }

    // A refused password is dropped with the refusal; Reconnect then asks for approval and
    // sends no password.
    void reconnectAfterRefusalSendsNoPassword_data()
    {
        // Three forms of refusal that must have the same effect: two give a `reason`, the third
        // just says that unattended access is not allowed.
        QTest::addColumn<QByteArray>("refusal");
        QTest::newRow("wrong password") << QByteArray(R"({"reason":"wrong-password"})");
        QTest::newRow("fallback") << QByteArray(R"({"reason":"password-failed-fallback"})");
        QTest::newRow("not allowed") << QByteArray(R"({"unattendedAllowed":false})");
    }

    // Starts an unattended session with a password, lets the host refuse it, then reconnects and
    // reads everything the second session sends on its control channel. Both the start mode and
    // the messages are checked, since a password could survive in either.
    void reconnectAfterRefusalSendsNoPassword()
    {
        QFETCH(QByteArray, refusal);
        KestroveViewerAppState state;
        FakePlatform &first = platforms.emplace_back();
        auto *session = new ViewerSession(QString(), first.platform());
        session->setDeviceId(QStringLiteral("596465315"));
        await(session->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("unattended"),
                             QStringLiteral("s3cret")));
        state.onConnected(session);
        // The channel has to be open before the refusal arrives, as it would be with a real host:
        // the request for access goes out on opening, and the refusal is the reply to it.
        first.channel(QStringLiteral("control"))->setState(DataChannelState::Open);
        first.channel(QStringLiteral("control"))->receiveText(refusal);
        // Dropped entirely, not merely blanked: the optional has no value.
        QCOMPARE(session->unattendedPassword(), std::nullopt);

        // Queued in the order Reconnect asks: first the host behind the device ID, then a connect
        // token for that host.
        server->enqueue(json(200, R"({"hostId":"h"})"));
        server->enqueue(json(200, R"({"viewerId":"v2","token":"t2"})"));
        await(state.reconnectAsync());
        // The old pointer is compared as an address and not followed, since the session it named
        // has been replaced.
        QVERIFY(state.session() && state.session() != session);
        QCOMPARE(state.session()->startMode(), QStringLiteral("approval"));
        // The factory added this platform during reconnectAsync(), so it belongs to the new
        // session.
        FakePlatform &second = platforms.back();
        second.channel(QStringLiteral("control"))->setState(DataChannelState::Open);
        const QList<QByteArray> sent = second.channel(QStringLiteral("control"))->sent;
        QVERIFY(!sent.isEmpty());
        // Each message is searched, not just the last, so a password sent early and followed by a
        // clean request would still fail the test.
        for (const QByteArray &m : sent)
            QVERIFY2(!m.contains("s3cret"), m.constData());
        // The field is still sent, but empty, next to the mode "approval".
        QVERIFY(sent.last().contains(R"("mode":"approval","password":"")"));
        // Awaited so that the disconnect has finished before `state` goes out of scope.
        await(state.onDisconnect());
    }

    // A service that accepts and never answers: Reconnect fails after the deadline with its
    // error, and can be pressed again.
    void reconnectToSilentServiceFails()
    {
        // These 300 ms come back in the error text below as "0.3 s", so the two have to change
        // together.
        setTransferDeadline(std::chrono::milliseconds(300));
        KestroveViewerAppState state;
        // This session is never started. Being shown and having a device ID is enough for
        // Reconnect.
        auto *session = new ViewerSession(QString(), platforms.emplace_back().platform());
        session->setDeviceId(QStringLiteral("596465315"));
        state.onConnected(session);
        // The answer is valid but held back far beyond the deadline, so it is the deadline that
        // ends the attempt.
        server->enqueue(CannedResponse{json(200, R"({"hostId":"h"})"), 3600000});
        // Not awaited, so that the test can see reconnecting() turn true and then false again.
        state.reconnect();
        QVERIFY(state.reconnecting());
        QTRY_VERIFY_WITH_TIMEOUT(!state.reconnecting(), 10000);
        QCOMPARE(state.reconnectError(), QStringLiteral("the service did not answer within 0.3 s"));
        QCOMPARE(state.session(), session); // the old one stays shown
        // The second attempt gets an answer at once. Its own error replaces the one about the
        // deadline, which shows that the timed-out attempt does not block the next.
        server->enqueue(json(404, R"({"error":"No machine with this Device ID"})"));
        await(state.reconnectAsync());
        QCOMPARE(state.reconnectError(), QStringLiteral("No machine with this Device ID"));
        await(state.onDisconnect());
    }

    // A new session that cannot start here is Reconnect's failure: the old session stays shown,
    // the new one is released.
    void reconnectStartFailureKeepsSession_data()
    {
        // Each name is both the operation the fake refuses and the start of the expected error:
        // "createOffer" leads to "createOffer refused".
        QTest::addColumn<QString>("refused");
        QTest::newRow("peer connection") << "createPeerConnection";
        QTest::newRow("offer") << "createOffer";
    }

    void reconnectStartFailureKeepsSession()
    {
        QFETCH(QString, refused);
        KestroveViewerAppState state;
        auto *session = new ViewerSession(QString(), platforms.emplace_back().platform());
        session->setDeviceId(QStringLiteral("596465315"));
        state.onConnected(session);
        // Set after the first session has its platform and before Reconnect runs the factory, so
        // the refusal meets the new session alone.
        refuseNext = {refused};
        // Both service calls succeed, which leaves the start of the new session as the one step
        // that can fail.
        server->enqueue(json(200, R"({"hostId":"h"})"));
        server->enqueue(json(200, R"({"viewerId":"v2","token":"t2"})"));
        await(state.reconnectAsync());
        QCOMPARE(state.reconnectError(), refused + QStringLiteral(" refused"));
        QCOMPARE(state.session(), session);
        QVERIFY(!state.reconnecting());
        // The new session's release may still be running when reconnectAsync() returns, so its log
        // is polled. The last platform is that of the session that failed, not of the one still
        // shown.
        QTRY_VERIFY(platforms.back().log.contains(QStringLiteral("renderer.dispose")));
        await(state.onDisconnect());
    }
};

QTEST_MAIN(TestSessionLifecycle)
#include "test_session_lifecycle.moc"
