// ViewerSession over fakes of the WebRTC stack and the signaling socket, which record every
// call in order and let the test fire events in exact orders.

#include "service/settings.h"
#include "session/viewer_session.h"
#include "support/await.h"
#include "support/fake_platform.h"

#include <QtTest>
#include <functional>

using namespace kestrove;
using namespace kestrove::test;

using Sender = std::function<void(ViewerSession &)>;
using Access = ViewerSession::Access;
// QtTest keeps table cells by metatype, so types used as column types are declared here: Sender
// for inputMessages, the optional text for viewer ids and passwords, the connection state for
// connectionStates. The macro specialises a template in the global namespace, so it stands outside
// the anonymous namespace below and names the state type in full.
Q_DECLARE_METATYPE(Sender)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(kestrove::PeerConnectionState)

namespace {

// initTestCase puts this address into the current Settings, and buildOrderThenRegisterThenOffer
// expects the same text after "ws.open", so the constant ties the setting to what the session
// really opens.
const QString signalingUrl = QStringLiteral("wss://signal.kestrove.test:8443");
const QByteArray fullToken =
    R"({"viewerId":"v-1","token":"tok","plan":"pro","userKey":"uk","email":"token@x.test","location":"Lyon"})";

// Takes any JSON value, not just an object: one startTokenData row passes an array on purpose.
Json json(const QByteArray &text) { return Json::parse(text.toStdString()); }

// One session on fakes, with every status change recorded.
struct Rig {
    // Declared before the session because members are destroyed in reverse order: the session goes
    // first, while the fakes it was built on still exist.
    FakePlatform fakes;
    std::unique_ptr<ViewerSession> session;
    QStringList statuses;

    explicit Rig(const QString &email = QStringLiteral("ctor@x.test"))
    {
        session = std::make_unique<ViewerSession>(email, fakes.platform());
        // Connected after construction, so the initial "idle" is not in the list. The text is read
        // from the session at the moment of the signal. The lambda holds this Rig's address, so a
        // Rig must stay where it was built.
        QObject::connect(session.get(), &ViewerSession::statusChanged, session.get(),
                         [this] { statuses.append(session->status()); });
    }

    // Runs start to its end, so on success the register and the offer have both been sent on
    // return. The target is always h-1, which the expected offer and ice frames repeat. Tests that
    // hold a gate start must wait on call session->start themselves, since awaiting it here would
    // not return.
    void start(const QByteArray &token = fullToken, const QString &mode = QStringLiteral("approval"),
               std::optional<QString> password = std::nullopt)
    {
        await(session->start(json(token), QStringLiteral("h-1"), mode, password));
    }

    // Looked up by label on each call rather than kept in a member, because the channels are made
    // during start and do not exist when the Rig is built.
    FakeDataChannel *input() const { return fakes.channel(QStringLiteral("input")); }
    FakeDataChannel *control() const { return fakes.channel(QStringLiteral("control")); }
    FakeDataChannel *data() const { return fakes.channel(QStringLiteral("data")); }

    // A started session whose channels are open.
    void openChannels()
    {
        // Opening control makes the session send hello and auth at once, so control()->sent
        // already holds two entries when this returns. Tests that watch the log take their mark
        // after this call.
        input()->setState(DataChannelState::Open);
        control()->setState(DataChannelState::Open);
        data()->setState(DataChannelState::Open);
    }

    // The whole history of the control channel as text, not just what is new. Entries 0 and 1 are
    // hello and the first auth once the channel has opened, which is why callers cut them off with
    // mid(2).
    QStringList controlSent() const
    {
        QStringList out;
        for (const auto &m : control()->sent)
            out << QString::fromUtf8(m);
        return out;
    }
};

// The auth frame a session started with fullToken must send. It is compared as text, so the order
// of the keys counts. With a token that lacks email and location the frame carries the
// constructor's email and an empty location instead; controlChannelDetails writes that one out.
// Both placeholders are filled in one arg call, so a "%1" inside an argument would not be replaced
// again.
QString auth(const char *mode, const char *password)
{
    return QStringLiteral(R"({"type":"auth","mode":"%1","password":"%2","email":"token@x.test","location":"Lyon"})")
        .arg(QLatin1String(mode), QLatin1String(password));
}

} // namespace

// QtTest runs the private slots in their declared order after initTestCase. A slot named X_data
// fills the table, then X runs once for each row and reads it with QFETCH. Each test builds its
// own Rig, so what the tests share is the current Settings.
class TestViewerSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        Settings s = Settings::defaults();
        s.signalingUrl = signalingUrl;
        // One server with its last two fields empty and one with both filled, so the comparison in
        // buildOrderThenRegisterThenOffer covers both shapes being passed on to the stack.
        s.iceServers = {{QStringLiteral("stun:stun1.example:19302"), {}, {}},
                        {QStringLiteral("turn:turn.example:3478"), QStringLiteral("u"), QStringLiteral("c")}};
        Settings::setCurrent(s);
    }

    void constructionState()
    {
        Rig rig;
        auto &s = *rig.session;
        QCOMPARE(s.status(), QStringLiteral("idle"));
        QCOMPARE(s.mode(), QStringLiteral("approval"));
        QCOMPARE(s.email(), QStringLiteral("ctor@x.test"));
        QCOMPARE(s.location(), QString());
        QVERIFY(!s.hasVideo() && !s.hasControl() && !s.disposed());
        QVERIFY(s.renderer());
        // Comparing the whole log, not looking for one entry, shows that construction makes the
        // renderer and touches neither a peer connection nor a socket. Even the renderer's
        // initialisation waits for initRenderer, checked next.
        QCOMPARE(rig.fakes.log, QStringList{"webrtc.createRenderer"});
        await(s.initRenderer());
        QCOMPARE(rig.fakes.log.last(), QStringLiteral("renderer.initialize"));
    }

    // The rows pin down the order in which start reads the token data: email and location are
    // taken even if the start then fails, viewerId is checked next and kept, and token is checked
    // last. Failing either check leaves no peer connection and no socket.
    void startTokenData_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::optional<QString>>("viewerId");
        QTest::addColumn<bool>("peerConnection");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("registerMessage"); // empty: no WebSocket at all

        const QString connecting = QStringLiteral("connecting to server…");
        const QString noViewerId = QStringLiteral("error: the connect token has no text \"viewerId\"");
        const QString noToken = QStringLiteral("error: the connect token has no text \"token\"");
        const QString ctor = QStringLiteral("ctor@x.test");

        QTest::newRow("complete") << fullToken << connecting << std::optional<QString>("v-1") << true
                                  << "token@x.test" << "Lyon"
                                  << R"({"type":"register","id":"v-1","plan":"pro","token":"tok","userKey":"uk"})";
        // The email and location of the token are expected although the start is refused, so they
        // have to be read before viewerId is checked.
        QTest::newRow("no viewerId") << QByteArray(R"({"token":"tok","email":"e@x.test","location":"L"})")
                                     << noViewerId << std::optional<QString>() << false << "e@x.test" << "L" << "";
        QTest::newRow("numeric viewerId") << QByteArray(R"({"viewerId":7,"token":"tok"})") << noViewerId
                                          << std::optional<QString>() << false << ctor << "" << "";
        QTest::newRow("null viewerId") << QByteArray(R"({"viewerId":null,"token":"tok"})") << noViewerId
                                       << std::optional<QString>() << false << ctor << "" << "";
        // viewerId is expected to be set here: it has been accepted and stored by the time the
        // missing token is noticed.
        QTest::newRow("no token") << QByteArray(R"({"viewerId":"v-1"})") << noToken << std::optional<QString>("v-1")
                                  << false << ctor << "" << "";
        QTest::newRow("numeric token") << QByteArray(R"({"viewerId":"v-1","token":5})") << noToken
                                       << std::optional<QString>("v-1") << false << ctor << "" << "";
        // An array has neither field, and the error names viewerId, the first of the two to be
        // checked. Email and location keep their values from before the start.
        QTest::newRow("token data not an object") << QByteArray(R"(["v-1"])") << noViewerId
                                                  << std::optional<QString>() << false << ctor << "" << "";
        // The two optional fields have different defaults in the register: a missing plan is sent
        // as null, a missing userKey as an empty text. Neither key is ever left out.
        QTest::newRow("no plan, no userKey") << QByteArray(R"({"viewerId":"v-1","token":"tok"})") << connecting
                                             << std::optional<QString>("v-1") << true << ctor << ""
                                             << R"({"type":"register","id":"v-1","plan":null,"token":"tok","userKey":""})";
        // A null userKey counts as missing and becomes an empty text, while the plan is passed
        // through untouched. Its keys are deliberately not in alphabetical order, "z" before "a"
        // and "b" before "a", so a JSON type that sorts keys would fail this row.
        QTest::newRow("null userKey, object plan")
            << QByteArray(R"({"viewerId":"v-1","token":"tok","plan":{"z":[1,{"b":2,"a":null}],"a":true},"userKey":null})")
            << connecting << std::optional<QString>("v-1") << true << ctor << ""
            << R"({"type":"register","id":"v-1","plan":{"z":[1,{"b":2,"a":null}],"a":true},"token":"tok","userKey":""})";
        // Unlike viewerId and token, userKey need not be text: 42 goes out as a number. The token
        // lists userKey first and the register still has it last, so the order of the register is
        // the session's own.
        QTest::newRow("numeric userKey passed on")
            << QByteArray(R"({"userKey":42,"token":"tok","viewerId":"v-1"})") << connecting
            << std::optional<QString>("v-1") << true << ctor << ""
            << R"({"type":"register","id":"v-1","plan":null,"token":"tok","userKey":42})";
        // A value of the wrong type is treated as absent, not converted: the number 5 leaves the
        // constructor's email in place and the null leaves the location empty.
        QTest::newRow("non-text email and location")
            << QByteArray(R"({"viewerId":"v-1","token":"tok","email":5,"location":null})") << connecting
            << std::optional<QString>("v-1") << true << ctor << ""
            << R"({"type":"register","id":"v-1","plan":null,"token":"tok","userKey":""})";
    }

    void startTokenData()
    {
        QFETCH(QByteArray, token);
        QFETCH(QString, status);
        QFETCH(std::optional<QString>, viewerId);
        QFETCH(bool, peerConnection);
        QFETCH(QString, email);
        QFETCH(QString, location);
        QFETCH(QString, registerMessage);

        Rig rig;
        rig.start(token);
        auto &s = *rig.session;
        QCOMPARE(s.status(), status);
        QCOMPARE(s.viewerId(), viewerId);
        QCOMPARE(s.target(), std::optional<QString>("h-1"));
        QCOMPARE(bool(s.peerConnection()), peerConnection);
        QCOMPARE(s.email(), email);
        QCOMPARE(s.location(), location);
        // The empty cell doubles as the sign of a refused start. The status list must then hold
        // the error alone, so "connecting to server…" may not be shown before the token data has
        // passed its checks.
        if (registerMessage.isEmpty()) {
            QVERIFY(!s.signaling());
            QVERIFY(!rig.fakes.log.contains(QStringLiteral("webrtc.createPeerConnection")));
            QCOMPARE(rig.statuses, QStringList{status});
        } else {
            QVERIFY(s.signaling());
            // value(0) gives an empty text when nothing was sent, so a missing register fails the
            // comparison instead of reading past the end of the list.
            QCOMPARE(rig.fakes.ws()->sent.value(0), registerMessage);
        }
    }

    // Only the exact lower-case "unattended" selects that mode. Everything else, the empty text
    // and other capitalisations included, ends as approval, the mode in which the host has to let
    // the viewer in.
    void startMode_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("mode");
        QTest::newRow("unattended") << "unattended" << "unattended";
        QTest::newRow("approval") << "approval" << "approval";
        QTest::newRow("capitalised") << "Unattended" << "approval";
        QTest::newRow("upper case") << "UNATTENDED" << "approval";
        QTest::newRow("empty") << "" << "approval";
        QTest::newRow("other") << "anything" << "approval";
    }

    void startMode()
    {
        QFETCH(QString, argument);
        QFETCH(QString, mode);
        Rig rig;
        rig.start(fullToken, argument, QStringLiteral("pw"));
        QCOMPARE(rig.session->mode(), mode);
        // The password is kept in either mode, also when the mode argument was turned into
        // approval.
        QCOMPARE(rig.session->unattendedPassword(), std::optional<QString>("pw"));
        rig.control()->setState(DataChannelState::Open);
        // The hello must carry the mode the session settled on, not the argument: "UNATTENDED"
        // goes in and "approval" goes out.
        QCOMPARE(rig.controlSent().value(0), QStringLiteral(R"({"type":"hello","mode":"%1"})").arg(mode));
    }

    // The peer connection is built step by step, handlers last, before signaling opens; the
    // register goes out before the offer.
    void buildOrderThenRegisterThenOffer()
    {
        Rig rig;
        rig.start();
        // All three channels are expected with identical options, so the common tail is written
        // once and appended to each label.
        const QString options = QStringLiteral(
            " ordered=1 maxRetransmits=-1 maxPacketLifeTime=-1 protocol=sctp negotiated=0");
        // The list is the complete log, so an added, missing or moved call fails the test. The
        // input channel gets no handler, since nothing the host sends on it is used. The socket
        // opens only after the last handler is connected, so a frame from the server cannot arrive
        // at a half-built session. The backslashes in the offer are JSON escapes kept by the raw
        // string, not line breaks.
        const QStringList expected = {
            "webrtc.createRenderer",
            "webrtc.createPeerConnection",
            "pc.createDataChannel input" + options,
            "pc.createDataChannel control" + options,
            "pc.createDataChannel data" + options,
            "control.connect stateChanged",
            "control.connect textMessage",
            "data.connect textMessage",
            "pc.addRecvOnlyVideoTransceiver",
            "pc.connect iceCandidate",
            "pc.connect track",
            "pc.connect connectionStateChanged",
            "ws.open " + signalingUrl,
            R"(ws.send {"type":"register","id":"v-1","plan":"pro","token":"tok","userKey":"uk"})",
            "pc.createOffer",
            "pc.setLocalDescription offer",
            R"(ws.send {"type":"offer","target":"h-1","offer":{"sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n","type":"offer"}})",
        };
        QCOMPARE(rig.fakes.log, expected);
        QCOMPARE(rig.fakes.webrtc.iceServers, Settings::current().iceServers);
        // Sending the offer changes no status: the session keeps reading as connecting until an
        // answer has been applied, a track arrives or something fails.
        QCOMPARE(rig.statuses, QStringList{"connecting to server…"});
    }

    // start waits for the offer: a stack that cannot make one fails the start, where whoever
    // started the session can report it, and nothing but the register goes out.
    void startWaitsForOffer()
    {
        Rig rig;
        // Holding this gate leaves createOffer unfinished. The task must then not be ready, yet
        // one frame, the register, has already gone out. After release the offer is the second
        // frame and the task can end.
        rig.fakes.webrtc.offerGate.held = true;
        QCoro::Task<> started = rig.session->start(json(fullToken), QStringLiteral("h-1"), QStringLiteral("approval"), {});
        QVERIFY(!started.isReady());
        QCOMPARE(rig.session->status(), QStringLiteral("connecting to server…"));
        QCOMPARE(rig.fakes.ws()->sent.size(), 1);
        rig.fakes.webrtc.offerGate.release();
        await(std::move(started));
        QCOMPARE(rig.fakes.ws()->sent.size(), 2);
        QVERIFY(rig.fakes.ws()->sent[1].startsWith(R"({"type":"offer","target":"h-1")"));
        QCOMPARE(rig.session->startFailure(), std::nullopt);
    }

    void offerFailureFailsStart_data()
    {
        // Both steps of making the offer are covered, because the offer frame may be sent only
        // after setLocalDescription has succeeded as well.
        QTest::addColumn<QString>("refused");
        QTest::newRow("createOffer") << "createOffer";
        QTest::newRow("setLocalDescription") << "setLocalDescription";
    }

    void offerFailureFailsStart()
    {
        QFETCH(QString, refused);
        Rig rig;
        rig.fakes.webrtc.refuse = {refused};
        // There is no try here, though await passes exceptions on, as disposeRunsEveryStep relies
        // on. So start itself must not throw: the failure shows in the status, in startFailure and
        // in the lifecycle. Only the status carries the "error: " prefix; startFailure holds the
        // bare reason, for example "createOffer refused".
        rig.start();
        QCOMPARE(rig.fakes.ws()->sent.size(), 1); // the register only
        QCOMPARE(rig.session->status(), QStringLiteral("error: %1 refused").arg(refused));
        QCOMPARE(rig.session->startFailure(), std::optional<QString>(refused + QStringLiteral(" refused")));
        QCOMPARE(rig.session->lifecycle(), ViewerSession::Lifecycle::Failed);
    }

    // Where the stack refuses, what exists afterwards, and what dispose then closes.
    void startFailures_data()
    {
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QStringList>("exists"); // of pc, input, control, data
        QTest::addColumn<QStringList>("disposeLog");
        // The rows follow the order in which start builds things. Each refusal leaves what was
        // made before it and nothing after it, so the list of existing objects grows by one from
        // row to row, and the list of closes grows with it. The renderer is in every list because
        // the constructor made it.
        QTest::newRow("peer connection") << "createPeerConnection" << QStringList{}
                                         << QStringList{"renderer.dispose"};
        QTest::newRow("input channel") << "input" << QStringList{"pc"} << QStringList{"pc.close", "renderer.dispose"};
        QTest::newRow("control channel") << "control" << QStringList{"pc", "input"}
                                         << QStringList{"input.close", "pc.close", "renderer.dispose"};
        QTest::newRow("data channel") << "data" << QStringList{"pc", "input", "control"}
                                      << QStringList{"input.close", "control.close", "pc.close", "renderer.dispose"};
        QTest::newRow("transceiver") << "addRecvOnlyVideoTransceiver" << QStringList{"pc", "input", "control", "data"}
                                     << QStringList{"input.close", "control.close", "data.close", "pc.close",
                                                    "renderer.dispose"};
    }

    void startFailures()
    {
        QFETCH(QString, refused);
        QFETCH(QStringList, exists);
        QFETCH(QStringList, disposeLog);
        Rig rig;
        // The fake matches these names against its steps. A bare channel label such as "input"
        // refuses the creation of that channel; refusing its closing takes "input.close", as in
        // disposeRunsEveryStep.
        rig.fakes.webrtc.refuse = {refused};
        rig.start();
        auto &s = *rig.session;
        QCOMPARE(s.status(), QStringLiteral("error: %1 refused").arg(refused));
        QCOMPARE(rig.statuses.size(), 1);
        QCOMPARE(bool(s.peerConnection()), exists.contains("pc"));
        QCOMPARE(bool(s.inputChannel()), exists.contains("input"));
        QCOMPARE(bool(s.controlChannel()), exists.contains("control"));
        QCOMPARE(bool(s.dataChannel()), exists.contains("data"));
        QVERIFY(!s.signaling());
        // The fake logs a call even when it refuses it, so the transceiver call appears only in
        // the row that refuses it; in the other rows the start ended earlier. The handlers of the
        // peer connection come after this step, so the track handler is absent from every row.
        const bool transceiverTried = refused == "addRecvOnlyVideoTransceiver";
        QCOMPARE(rig.fakes.log.contains("pc.addRecvOnlyVideoTransceiver"), transceiverTried);
        QVERIFY(!rig.fakes.log.contains("pc.connect track"));

        const auto before = rig.fakes.log.size();
        await(s.dispose());
        QStringList closes;
        // Keeps the closing calls and anything at all on the socket. The ws entries are let
        // through so that a session-stop or a close on a socket that was never opened would show
        // up and fail the comparison.
        for (const auto &entry : rig.fakes.logSince(before))
            if (entry.endsWith(".close") || entry.endsWith(".dispose") || entry.startsWith("ws."))
                closes << entry;
        QCOMPARE(closes, disposeLog);
        // Disposing leaves the reason for the failed start readable.
        QCOMPARE(s.status(), QStringLiteral("error: %1 refused").arg(refused));
    }

    // Only text frames holding an object of type "answer" or "ice" with well-formed contents may
    // reach the stack. Every other row expects no call and an unchanged status, so a bad frame is
    // dropped silently rather than failing the session.
    void signalFrames_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("stackCall"); // empty: the frame is dropped or ignored
        QTest::addColumn<QString>("status");

        const QString connecting = QStringLiteral("connecting to server…");
        const QString negotiating = QStringLiteral("negotiating…");
        // The status moves on only for an answer the stack has taken. The extra key "x" shows that
        // unknown fields do no harm.
        QTest::newRow("answer") << QByteArray(R"({"type":"answer","answer":{"sdp":"S","type":"answer"},"x":1})")
                                << false << "pc.setRemoteDescription answer S" << negotiating;
        QTest::newRow("answer without answer") << QByteArray(R"({"type":"answer"})") << false << "" << connecting;
        // An answer needs both sdp and type as text. This row and the next each spoil one of the
        // two.
        QTest::newRow("answer numeric sdp") << QByteArray(R"({"type":"answer","answer":{"sdp":1,"type":"answer"}})")
                                            << false << "" << connecting;
        QTest::newRow("answer without type") << QByteArray(R"({"type":"answer","answer":{"sdp":"S"}})") << false
                                             << "" << connecting;
        QTest::newRow("answer not an object") << QByteArray(R"({"type":"answer","answer":"S"})") << false << ""
                                              << connecting;
        // The fake logs a candidate as line|mid|index, so the expected text here reads c1|0|2. A
        // field that has no value is logged as null.
        QTest::newRow("ice") << QByteArray(R"({"type":"ice","candidate":{"candidate":"c1","sdpMid":"0","sdpMLineIndex":2}})")
                             << false << "pc.addIceCandidate c1|0|2" << connecting;
        QTest::newRow("ice without sdpMid") << QByteArray(R"({"type":"ice","candidate":{"candidate":"c1","sdpMLineIndex":0}})")
                                            << false << "pc.addIceCandidate c1|null|0" << connecting;
        // Fields that are null and fields that are missing mean the same: the index is absent here
        // and still comes out as null. The object itself is present, so it goes to the stack. The
        // next row differs in that the candidate as a whole is null, and that is dropped.
        QTest::newRow("ice all null") << QByteArray(R"({"type":"ice","candidate":{"candidate":null,"sdpMid":null}})")
                                      << false << "pc.addIceCandidate null|null|null" << connecting;
        QTest::newRow("ice null candidate") << QByteArray(R"({"type":"ice","candidate":null})") << false << ""
                                            << connecting;
        QTest::newRow("ice without candidate") << QByteArray(R"({"type":"ice"})") << false << "" << connecting;
        // No conversion is attempted: the text "0" and the fraction 0.5 are both refused as an
        // index. One field of the wrong type discards the whole candidate, not just that field.
        QTest::newRow("ice string index") << QByteArray(R"({"type":"ice","candidate":{"candidate":"c","sdpMLineIndex":"0"}})")
                                          << false << "" << connecting;
        QTest::newRow("ice fractional index") << QByteArray(R"({"type":"ice","candidate":{"candidate":"c","sdpMLineIndex":0.5}})")
                                              << false << "" << connecting;
        QTest::newRow("ice numeric line") << QByteArray(R"({"type":"ice","candidate":{"candidate":3}})") << false << ""
                                          << connecting;
        QTest::newRow("ice numeric mid") << QByteArray(R"({"type":"ice","candidate":{"sdpMid":0}})") << false << ""
                                         << connecting;
        QTest::newRow("ice candidate a text") << QByteArray(R"({"type":"ice","candidate":"c"})") << false << ""
                                              << connecting;
        // The same bytes as a valid answer, sent as a binary frame: the kind of frame alone
        // decides that it is ignored.
        QTest::newRow("binary answer") << QByteArray(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})")
                                       << true << "" << connecting;
        QTest::newRow("not JSON") << QByteArray("{\"type\":\"answer\"") << false << "" << connecting;
        QTest::newRow("array") << QByteArray(R"([{"type":"answer","answer":{"sdp":"S","type":"answer"}}])") << false
                               << "" << connecting;
        // A server that sends the viewer's own kinds of message, an offer or a register, gets no
        // reaction, even if the contents are well formed.
        QTest::newRow("offer from server") << QByteArray(R"({"type":"offer","offer":{"sdp":"S","type":"offer"}})")
                                           << false << "" << connecting;
        QTest::newRow("register from server") << QByteArray(R"({"type":"register","id":"x"})") << false << ""
                                              << connecting;
        QTest::newRow("no type") << QByteArray(R"({"answer":{"sdp":"S","type":"answer"}})") << false << ""
                                 << connecting;
    }

    void signalFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, binary);
        QFETCH(QString, stackCall);
        QFETCH(QString, status);
        Rig rig;
        rig.start();
        auto *ws = rig.fakes.ws();
        // Marked after start, so the comparison sees only the calls this one frame caused.
        auto before = rig.fakes.log.size();
        if (binary)
            ws->serverBinary(frame);
        else
            ws->serverText(QString::fromUtf8(frame));
        QCOMPARE(rig.fakes.logSince(before), stackCall.isEmpty() ? QStringList{} : QStringList{stackCall});
        QCOMPARE(rig.session->status(), status);

        // The next frame is handled as usual.
        before = rig.fakes.log.size();
        ws->serverText(QStringLiteral(R"({"type":"ice","candidate":{"candidate":"next"}})"));
        QCOMPARE(rig.fakes.logSince(before), QStringList{"pc.addIceCandidate next|null|null"});
    }

    void stackFailuresOnIncomingFrames()
    {
        Rig rig;
        // start uses neither of these two calls, so it succeeds and the refusals meet only the
        // incoming frames.
        rig.fakes.webrtc.refuse = {QStringLiteral("setRemoteDescription"), QStringLiteral("addIceCandidate")};
        rig.start();
        // An answer the stack refuses is the session's failure, shown at once, not a host that
        // seems silent; a refused candidate is one candidate less.
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        QCOMPARE(rig.session->status(), QStringLiteral("error: setRemoteDescription refused"));
        QCOMPARE(rig.session->lifecycle(), ViewerSession::Lifecycle::Failed);
        // The status is the same text as before this frame, so a refused candidate neither
        // overwrites the earlier error nor adds one of its own.
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"ice","candidate":{"candidate":"c"}})"));
        QCOMPARE(rig.session->status(), QStringLiteral("error: setRemoteDescription refused"));
        // The next answer is handled as usual.
        rig.fakes.webrtc.refuse.clear();
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        QCOMPARE(rig.session->status(), QStringLiteral("negotiating…"));
        // Failed is not final at this stage: an answer the stack accepts brings the lifecycle back
        // to Negotiating and replaces the error text.
        QCOMPARE(rig.session->lifecycle(), ViewerSession::Lifecycle::Negotiating);
        // Once one is taken, a repeat the stack refuses changes nothing.
        rig.fakes.webrtc.refuse = {QStringLiteral("setRemoteDescription")};
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        QCOMPARE(rig.session->status(), QStringLiteral("negotiating…"));
    }

    // A candidate arriving while the answer is still being applied goes to the stack at once.
    void framesDoNotWaitForEachOther()
    {
        Rig rig;
        rig.start();
        // With this gate held the answer reaches the stack, which logs the call, but does not
        // complete. If frames were queued behind one another, the candidate would be missing from
        // the log below.
        rig.fakes.webrtc.remoteGate.held = true;
        const auto before = rig.fakes.log.size();
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"ice","candidate":{"candidate":"c"}})"));
        QCOMPARE(rig.fakes.logSince(before),
                 (QStringList{"pc.setRemoteDescription answer S", "pc.addIceCandidate c|null|null"}));
        // The status must not run ahead of the stack: it changes when the answer has been applied,
        // not when it arrives.
        QCOMPARE(rig.session->status(), QStringLiteral("connecting to server…"));
        rig.fakes.webrtc.remoteGate.release();
        // The waiting coroutine may resume only through the event loop after the release, so the
        // status is polled rather than compared once.
        QTRY_COMPARE(rig.session->status(), QStringLiteral("negotiating…"));
    }

    void serverErrorThenDisconnected()
    {
        Rig rig;
        rig.start();
        rig.fakes.ws()->fail(QStringLiteral("Connection refused"));
        // The second failure adds no entry to the list, since the status already reads "server
        // error". The socket's own text, "Connection refused" or "again", is not part of any
        // status.
        rig.fakes.ws()->fail(QStringLiteral("again"));
        rig.fakes.ws()->end();
        QCOMPARE(rig.statuses, (QStringList{"connecting to server…", "server error", "server disconnected"}));
        // Events after the end still act: signaling is gone, the peer connection is not.
        rig.fakes.pc()->setState(PeerConnectionState::Failed);
        QCOMPARE(rig.session->status(), QStringLiteral("connection failed"));
    }

    void localCandidatesGoToSignaling()
    {
        Rig rig;
        rig.start();
        rig.fakes.pc()->localCandidate(IceCandidate{QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 5000 typ host"),
                                                    QStringLiteral("0"), 0});
        rig.fakes.pc()->localCandidate(IceCandidate{});
        const auto sent = rig.fakes.ws()->sent;
        // Two frames from start, the register and the offer, plus two candidates make four, so the
        // candidates sit at positions 2 and 3.
        QCOMPARE(sent.size(), 4);
        QCOMPARE(sent[2], QStringLiteral(R"({"type":"ice","target":"h-1","candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}})"));
        // An empty candidate is forwarded like any other, with its three fields written as null
        // rather than left out. Incoming frames of this shape are accepted too, as the "ice all
        // null" row of signalFrames shows.
        QCOMPARE(sent[3], QStringLiteral(R"({"type":"ice","target":"h-1","candidate":{"candidate":null,"sdpMid":null,"sdpMLineIndex":null}})"));
    }

    void remoteTracks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("streams");
        QTest::addColumn<QString>("source"); // empty: not attached
        // Only a video track that comes with a stream is shown, and of several streams the first
        // is taken: s1 and s2 give s1.
        QTest::newRow("video") << "video" << QStringList{"s1"} << "s1";
        QTest::newRow("video, two streams") << "video" << QStringList{"s1", "s2"} << "s1";
        QTest::newRow("video, no stream") << "video" << QStringList{} << "";
        QTest::newRow("audio") << "audio" << QStringList{"s1"} << "";
    }

    void remoteTracks()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, streams);
        QFETCH(QString, source);
        Rig rig;
        rig.start();
        // Applying an answer first gives a known status of "negotiating…", so a track that is not
        // attached can be seen to leave it alone.
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        QSignalSpy videoSpy(rig.session.get(), &ViewerSession::hasVideoChanged);
        const auto before = rig.fakes.log.size();
        rig.fakes.pc()->remoteTrack(kind, streams);
        const bool attached = !source.isEmpty();
        QCOMPARE(rig.fakes.logSince(before), attached ? QStringList{"renderer.setSource " + source} : QStringList{});
        QCOMPARE(rig.session->hasVideo(), attached);
        // The flag converts to the expected count: one signal for an attached track, none
        // otherwise.
        QCOMPARE(videoSpy.size(), int(attached));
        QCOMPARE(rig.session->status(), attached ? QStringLiteral("connected") : QStringLiteral("negotiating…"));
    }

    void secondVideoTrackReplacesSource()
    {
        Rig rig;
        rig.start();
        QSignalSpy videoSpy(rig.session.get(), &ViewerSession::hasVideoChanged);
        rig.fakes.pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("a")});
        rig.session->requestControl(); // nothing: the control channel is not open
        rig.fakes.pc()->setState(PeerConnectionState::Failed);
        // The new source replaces the old one although the connection has failed. hasVideo was
        // already true, so no second signal is sent, and the status must stay at the failure.
        rig.fakes.pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("b")});
        QCOMPARE(rig.fakes.log.filter("renderer.setSource"), (QStringList{"renderer.setSource a", "renderer.setSource b"}));
        // mid(1) skips the "connecting to server…" that start recorded.
        QCOMPARE(videoSpy.size(), 1);
        // The late track is shown, but the session does not read as connected again.
        QCOMPARE(rig.statuses.mid(1), (QStringList{"connected", "connection failed"}));
    }

    void connectionStates_data()
    {
        QTest::addColumn<PeerConnectionState>("state");
        QTest::addColumn<QString>("status");
        // Only Failed and Closed change the status. Even Connected leaves "negotiating…" in place,
        // because the session reads as connected when the first video arrives, not when the
        // transport is up.
        QTest::newRow("new") << PeerConnectionState::New << "negotiating…";
        QTest::newRow("connecting") << PeerConnectionState::Connecting << "negotiating…";
        QTest::newRow("connected") << PeerConnectionState::Connected << "negotiating…";
        QTest::newRow("disconnected") << PeerConnectionState::Disconnected << "negotiating…";
        QTest::newRow("failed") << PeerConnectionState::Failed << "connection failed";
        QTest::newRow("closed") << PeerConnectionState::Closed << "closed";
    }

    void connectionStates()
    {
        QFETCH(PeerConnectionState, state);
        QFETCH(QString, status);
        Rig rig;
        rig.start();
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        // An audio track makes sure that a track alone is not taken for video in any of these
        // states.
        rig.fakes.pc()->remoteTrack(QStringLiteral("audio"), {QStringLiteral("a")});
        rig.fakes.pc()->setState(state);
        QCOMPARE(rig.session->status(), status);
        QVERIFY(!rig.session->hasVideo());
    }

    void dataChannelMessagesIgnored()
    {
        Rig rig;
        rig.start();
        rig.openChannels();
        const auto before = rig.fakes.log.size();
        const QString status = rig.session->status();
        // On the control channel this text would grant control and report a wrong password. Here
        // it must do nothing, which shows that the channel a message arrives on decides whether it
        // counts.
        rig.data()->receiveText(R"({"controlGranted":true,"reason":"wrong-password"})");
        rig.input()->receiveText(R"({"controlGranted":true})");
        QCOMPARE(rig.fakes.logSince(before), QStringList{});
        QCOMPARE(rig.session->status(), status);
        QVERIFY(!rig.session->hasControl());
    }

    // Messages from the host, in order, against mode, status changes, what is sent and the grant.
    void controlNegotiation_data()
    {
        QTest::addColumn<QString>("startMode");
        QTest::addColumn<std::optional<QString>>("password");
        QTest::addColumn<QStringList>("hostMessages");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("statuses"); // from the channel's opening on
        QTest::addColumn<QStringList>("sent");     // after hello and the first auth
        QTest::addColumn<bool>("hasControl");
        QTest::addColumn<Access>("access"); // what the screen shows of it, beside the status

        const std::optional<QString> none;
        const std::optional<QString> pw = QStringLiteral("s3cret");
        const QString checking = QStringLiteral("checking host access…");
        const QString waiting = QStringLiteral("waiting for host to allow…");
        const QString authenticating = QStringLiteral("authenticating…");
        const QString refused = QStringLiteral("unattended not allowed — requesting approval…");
        const QString fallback = QStringLiteral("password failed — waiting for approval…");
        const QString approvalAuth = auth("approval", "");

        // Opening the channel gives two statuses in a row: first the check, then what the session
        // waits for in its mode. With no message from the host the access state is WaitingApproval
        // in approval mode and Checking in unattended mode.
        QTest::newRow("approval opens") << "approval" << none << QStringList{} << "approval"
                                        << QStringList{checking, waiting} << QStringList{} << false << Access::WaitingApproval;
        QTest::newRow("unattended opens") << "unattended" << pw << QStringList{} << "unattended"
                                          << QStringList{checking, authenticating} << QStringList{} << false << Access::Checking;
        // The refusal switches the mode to approval, shows two more statuses and sends a second
        // auth. That auth has an empty password, so the stored one is not sent again in approval
        // mode.
        QTest::newRow("unattended refused") << "unattended" << pw << QStringList{R"({"unattendedAllowed":false})"}
                                            << "approval" << QStringList{checking, authenticating, refused, waiting}
                                            << QStringList{approvalAuth} << false << Access::UnattendedRefused;
        // In approval mode there is nothing to refuse, so the same message causes no status and no
        // new auth.
        QTest::newRow("refusal in approval mode") << "approval" << none << QStringList{R"({"unattendedAllowed":false})"}
                                                  << "approval" << QStringList{checking, waiting} << QStringList{}
                                                  << false << Access::WaitingApproval;
        // Only the JSON value false counts as a refusal. null, 0 and the text "false" are all
        // ignored, as is true.
        QTest::newRow("refusal not exactly false")
            << "unattended" << pw
            << QStringList{R"({"unattendedAllowed":null})", R"({"unattendedAllowed":"false"})",
                           R"({"unattendedAllowed":0})", R"({"unattendedAllowed":true})"}
            << "unattended" << QStringList{checking, authenticating} << QStringList{} << false << Access::Checking;
        // One message can trigger both paths, and each runs in full: the refusal sends an approval
        // auth and shows its two statuses, then the reason does the same with the fallback text.
        // Hence two identical auth frames after the first.
        QTest::newRow("refusal and fallback reason at once")
            << "unattended" << pw
            << QStringList{R"({"type":"status","unattendedAllowed":false,"reason":"unattended-not-allowed"})"}
            << "approval" << QStringList{checking, authenticating, refused, waiting, fallback, waiting}
            << QStringList{approvalAuth, approvalAuth} << false << Access::UnattendedRefused;
        QTest::newRow("fallback in unattended mode")
            << "unattended" << pw << QStringList{R"({"reason":"password-failed-fallback"})"} << "approval"
            << QStringList{checking, authenticating, fallback, waiting} << QStringList{approvalAuth} << false << Access::UnattendedRefused;
        // Unlike unattendedAllowed, the fallback reason acts in approval mode too: auth goes out
        // again and the access state becomes UnattendedRefused.
        QTest::newRow("fallback in approval mode")
            << "approval" << none << QStringList{R"({"reason":"password-failed-fallback"})"} << "approval"
            << QStringList{checking, waiting, fallback, waiting} << QStringList{approvalAuth} << false << Access::UnattendedRefused;
        // A wrong password changes only the status and the access state; the switch to approval
        // comes with the second message. Its reason, "unattended-not-allowed", leads to the same
        // fallback as "password-failed-fallback".
        QTest::newRow("wrong password, then fallback")
            << "unattended" << pw
            << QStringList{R"({"reason":"wrong-password"})", R"({"reason":"unattended-not-allowed"})"} << "approval"
            << QStringList{checking, authenticating, "wrong password", fallback, waiting} << QStringList{approvalAuth}
            << false << Access::UnattendedRefused;
        QTest::newRow("wrong password only") << "unattended" << pw << QStringList{R"({"reason":"wrong-password"})"}
                                             << "unattended" << QStringList{checking, authenticating, "wrong password"}
                                             << QStringList{} << false << Access::WrongPassword;
        QTest::newRow("unknown reason") << "unattended" << pw << QStringList{R"({"reason":"later"})", R"({"reason":1})"}
                                        << "unattended" << QStringList{checking, authenticating} << QStringList{}
                                        << false << Access::Checking;
        // Both types begin with "monitor:" and are skipped as a whole. The fields in them would
        // otherwise grant control, refuse unattended access and report a wrong password.
        QTest::newRow("monitor list ignored")
            << "unattended" << pw
            << QStringList{R"({"type":"monitor:list","controlGranted":true,"unattendedAllowed":false,"reason":"wrong-password"})",
                           R"({"type":"monitor:result","control":true})"}
            << "unattended" << QStringList{checking, authenticating} << QStringList{} << false << Access::Checking;
        QTest::newRow("controlGranted") << "approval" << none << QStringList{R"({"type":"auth-result","controlGranted":true})"}
                                        << "approval" << QStringList{checking, waiting} << QStringList{} << true << Access::InControl;
        // Either field is enough for a grant: control being true counts even though controlGranted
        // says false in the same message.
        QTest::newRow("control") << "approval" << none << QStringList{R"({"controlGranted":false,"control":true})"}
                                 << "approval" << QStringList{checking, waiting} << QStringList{} << true << Access::InControl;
        // As with the refusal, only the JSON value true grants control; 1 and the text "true" do
        // not.
        QTest::newRow("grant not exactly true")
            << "approval" << none
            << QStringList{R"({"control":"true"})", R"({"controlGranted":1})", R"({"control":null})"}
            << "approval" << QStringList{checking, waiting} << QStringList{} << false << Access::WaitingApproval;
        // Both parts of the message take effect: the mode falls back and a new auth is sent, yet
        // the access state ends as InControl, which outranks the refused password.
        QTest::newRow("grant with fallback")
            << "unattended" << pw << QStringList{R"({"reason":"password-failed-fallback","controlGranted":true})"}
            << "approval" << QStringList{checking, authenticating, fallback, waiting} << QStringList{approvalAuth}
            << true << Access::InControl;
        // A text that is not JSON, an array around a valid message, null and a bare string: none
        // of them may change the session or stop it from handling the next one.
        QTest::newRow("malformed") << "unattended" << pw
                                   << QStringList{"not json", R"([{"unattendedAllowed":false}])", "null", "\"x\""}
                                   << "unattended" << QStringList{checking, authenticating} << QStringList{} << false << Access::Checking;
        // What the host says of letting the viewer in shows only in the access state.
        QTest::newRow("approved") << "approval" << none << QStringList{R"({"type":"approved"})"} << "approval"
                                  << QStringList{checking, waiting} << QStringList{} << false << Access::ViewOnly;
        QTest::newRow("denied") << "approval" << none << QStringList{R"({"type":"denied"})"} << "approval"
                                << QStringList{checking, waiting} << QStringList{} << false << Access::Denied;
        // An accepted password lets the viewer watch but is not a grant, so control stays false
        // until the host sends one.
        QTest::newRow("password accepted, no control")
            << "unattended" << pw << QStringList{R"({"type":"auth-result","ok":true})"} << "unattended"
            << QStringList{checking, authenticating} << QStringList{} << false << Access::ViewOnly;
        // Neither an unrelated message nor "ok":false clears the wrong password; in the other rows
        // it is replaced by a fallback.
        QTest::newRow("wrong password stays until the host's next word")
            << "unattended" << pw << QStringList{R"({"reason":"wrong-password"})", R"({"type":"ping"})", R"({"ok":false})"}
            << "unattended" << QStringList{checking, authenticating, "wrong password"} << QStringList{} << false
            << Access::WrongPassword;
        // Once control is granted, neither a denial nor a later approval lowers the access state,
        // and the grant signal is not sent again.
        QTest::newRow("control is not taken back")
            << "approval" << none << QStringList{R"({"controlGranted":true})", R"({"type":"denied"})", R"({"type":"approved"})"}
            << "approval" << QStringList{checking, waiting} << QStringList{} << true << Access::InControl;
    }

    void controlNegotiation()
    {
        QFETCH(QString, startMode);
        QFETCH(std::optional<QString>, password);
        QFETCH(QStringList, hostMessages);
        QFETCH(QString, mode);
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, sent);
        QFETCH(bool, hasControl);
        QFETCH(Access, access);

        Rig rig;
        rig.start(fullToken, startMode, password);
        QSignalSpy grantSpy(rig.session.get(), &ViewerSession::hasControlChanged);
        // Drops the "connecting to server…" from start, so the list begins with the opening of the
        // channel as the table expects.
        rig.statuses.clear();
        rig.control()->setState(DataChannelState::Open);
        // The byte arrays made here are temporaries that live until this statement ends. That is
        // long enough, because auth copies both texts into the QString it returns. A missing
        // password is expected as an empty text.
        const QStringList opening = {QStringLiteral(R"({"type":"hello","mode":"%1"})").arg(startMode),
                                     auth(startMode.toLatin1().constData(), password.value_or("").toLatin1().constData())};
        QCOMPARE(rig.controlSent(), opening);
        for (const auto &m : hostMessages)
            rig.control()->receiveText(m.toUtf8());
        QCOMPARE(rig.session->mode(), mode);
        QCOMPARE(rig.statuses, statuses);
        QCOMPARE(rig.controlSent().mid(2), sent);
        QCOMPARE(rig.session->hasControl(), hasControl);
        // hasControlChanged is expected once for a grant and not at all without one, whatever
        // number of messages the row sends.
        QCOMPARE(grantSpy.size(), int(hasControl));
        QCOMPARE(rig.session->access(), access);
    }

    void controlChannelDetails()
    {
        Rig rig;
        // This token has no email and no location, so the auth below must fall back to the
        // constructor's email and an empty location. Unattended mode without a password still
        // sends an auth, with the password empty.
        rig.start(R"({"viewerId":"v-1","token":"tok"})", QStringLiteral("unattended"), std::nullopt);
        // Before opening: requests are dropped; non-open states do nothing.
        rig.session->requestControl();
        rig.control()->setState(DataChannelState::Connecting);
        QVERIFY(rig.control()->sent.isEmpty());
        QCOMPARE(rig.session->status(), QStringLiteral("connecting to server…"));

        rig.control()->setState(DataChannelState::Open);
        QCOMPARE(rig.controlSent(),
                 (QStringList{R"({"type":"hello","mode":"unattended"})",
                              R"({"type":"auth","mode":"unattended","password":"","email":"ctor@x.test","location":""})"}));
        // A valid grant in a binary frame is ignored, just as binary frames from the signaling
        // server are.
        rig.control()->receiveBinary(R"({"controlGranted":true})");
        QVERIFY(!rig.session->hasControl());
        rig.session->requestControl();
        // Repeated requests are not merged: two calls put two control-request frames on the
        // channel.
        rig.session->requestControl();
        QCOMPARE(rig.controlSent().mid(2),
                 (QStringList{R"({"type":"control-request"})", R"({"type":"control-request"})"}));

        // A fallback while the channel is closed still shows the status, and sends nothing.
        rig.control()->setState(DataChannelState::Closed);
        rig.control()->receiveText(R"({"reason":"password-failed-fallback"})");
        rig.session->requestControl();
        // Four frames in all: hello, auth and the two control requests sent while the channel was
        // open. The fallback still switches the mode to approval, but its auth and the last
        // request are dropped.
        QCOMPARE(rig.control()->sent.size(), 4);
        QCOMPARE(rig.session->status(), QStringLiteral("waiting for host to allow…"));
        QCOMPARE(rig.session->mode(), QStringLiteral("approval"));
    }

    // The messages are compared byte for byte, so key order, number format and escaping are all
    // part of what is checked.
    void inputMessages_data()
    {
        QTest::addColumn<Sender>("send");
        QTest::addColumn<QByteArray>("bytes");
        // Positions are written as decimals even when whole, so 0 becomes 0.0 and 1 becomes 1.0.
        // The scroll amount further down stays an integer, 120.
        QTest::newRow("move top-left") << Sender([](ViewerSession &s) { s.sendMove(0, 0); })
                                       << QByteArray(R"({"t":"move","x":0.0,"y":0.0})");
        QTest::newRow("move bottom-right") << Sender([](ViewerSession &s) { s.sendMove(1, 1); })
                                           << QByteArray(R"({"t":"move","x":1.0,"y":1.0})");
        QTest::newRow("move inside") << Sender([](ViewerSession &s) { s.sendMove(0.25, 0.5); })
                                     << QByteArray(R"({"t":"move","x":0.25,"y":0.5})");
        // The session passes on positions outside 0 to 1 as given; a caller that needs them
        // limited has to do it before calling sendMove.
        QTest::newRow("move not clamped") << Sender([](ViewerSession &s) { s.sendMove(-0.5, 2); })
                                          << QByteArray(R"({"t":"move","x":-0.5,"y":2.0})");
        QTest::newRow("down") << Sender([](ViewerSession &s) { s.sendDown(QStringLiteral("left")); })
                              << QByteArray(R"({"t":"down","btn":"left"})");
        QTest::newRow("up") << Sender([](ViewerSession &s) { s.sendUp(QStringLiteral("right")); })
                            << QByteArray(R"({"t":"up","btn":"right"})");
        QTest::newRow("scroll up") << Sender([](ViewerSession &s) { s.sendScroll(120); })
                                   << QByteArray(R"({"t":"scroll","dy":120})");
        QTest::newRow("scroll down") << Sender([](ViewerSession &s) { s.sendScroll(-120); })
                                     << QByteArray(R"({"t":"scroll","dy":-120})");
        // Without modifiers the list is sent empty, not left out. With several, as in the next
        // row, they keep the caller's order.
        QTest::newRow("key, no mods") << Sender([](ViewerSession &s) { s.sendKey(QStringLiteral("Enter"), {}); })
                                      << QByteArray(R"({"t":"key","key":"Enter","mods":[]})");
        QTest::newRow("key with mods")
            << Sender([](ViewerSession &s) { s.sendKey(QStringLiteral("a"), {"meta", "shift", "ctrl", "alt"}); })
            << QByteArray(R"({"t":"key","key":"a","mods":["meta","shift","ctrl","alt"]})");
        QTest::newRow("type") << Sender([](ViewerSession &s) { s.sendType(QStringLiteral("\u00e9")); })
                              << QByteArray("{\"t\":\"type\",\"text\":\"\xc3\xa9\"}");
        QTest::newRow("type quote") << Sender([](ViewerSession &s) { s.sendType(QStringLiteral("\"")); })
                                    << QByteArray("{\"t\":\"type\",\"text\":\"\\\"\"}");
        QTest::newRow("combo") << Sender([](ViewerSession &s) { s.sendCombo(QStringLiteral("winr")); })
                               << QByteArray(R"({"t":"combo","name":"winr"})");
        // The shortcut has no message type of its own: it is a combo with the fixed name "cad".
        QTest::newRow("ctrl alt del") << Sender([](ViewerSession &s) { s.sendCtrlAltDel(); })
                                      << QByteArray(R"({"t":"combo","name":"cad"})");
        // The keys come out in the order they were put in, t, b, a, where a sorting map would put
        // a first.
        QTest::newRow("any map, in its order")
            << Sender([](ViewerSession &s) { s.sendInput(Json{{"t", "x"}, {"b", 1}, {"a", {2, 3}}}); })
            << QByteArray(R"({"t":"x","b":1,"a":[2,3]})");
    }

    void inputMessages()
    {
        QFETCH(Sender, send);
        QFETCH(QByteArray, bytes);
        Rig rig;
        rig.start();
        // Only the input channel is opened. The control channel stays closed and therefore sends
        // no hello, which lets the last check require that it sent nothing at all.
        rig.input()->setState(DataChannelState::Open);
        send(*rig.session);
        send(*rig.session); // never coalesced
        QCOMPARE(rig.input()->sent, (QList<QByteArray>{bytes, bytes}));
        QVERIFY(rig.control()->sent.isEmpty());
    }

    void inputDroppedUnlessOpen_data()
    {
        // An int rather than the enum, because the case without any channel needs a value that no
        // DataChannelState has.
        QTest::addColumn<int>("state"); // -1: no input channel yet
        QTest::newRow("no channel") << -1;
        QTest::newRow("connecting") << int(DataChannelState::Connecting);
        QTest::newRow("closing") << int(DataChannelState::Closing);
        QTest::newRow("closed") << int(DataChannelState::Closed);
    }

    void inputDroppedUnlessOpen()
    {
        QFETCH(int, state);
        Rig rig;
        if (state >= 0) {
            rig.start();
            // The channel is opened before it goes to the tested state, so the session has to look
            // at the present state and not remember that it was open once.
            rig.input()->setState(DataChannelState::Open);
            rig.input()->setState(DataChannelState(state));
        }
        const auto before = rig.fakes.log.size();
        rig.session->sendCtrlAltDel();
        rig.session->sendMove(0.5, 0.5);
        rig.session->sendKey(QStringLiteral("a"), {});
        QCOMPARE(rig.fakes.logSince(before), QStringList{});
        if (state >= 0) {
            // Nothing was queued for later.
            rig.input()->setState(DataChannelState::Open);
            QVERIFY(rig.input()->sent.isEmpty());
        }
    }

    // session-stop has to go first, while the socket is still open to carry it. The channels then
    // close in the order they were made, before the peer connection they belong to, and the
    // renderer goes last.
    void disposeOrder()
    {
        Rig rig;
        rig.start();
        rig.openChannels();
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        rig.fakes.pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("s")});
        rig.control()->receiveText(R"({"control":true})");
        QCOMPARE(rig.session->status(), QStringLiteral("connected"));
        rig.statuses.clear();

        const auto before = rig.fakes.log.size();
        await(rig.session->dispose());
        QCOMPARE(rig.fakes.logSince(before),
                 (QStringList{R"(ws.send {"type":"session-stop"})", "input.close", "control.close", "data.close",
                              "pc.close", "ws.close", "renderer.dispose"}));
        // The channels' closing, the peer connection's closed state and the socket's end
        // changed nothing.
        QVERIFY(rig.session->disposed());
        QCOMPARE(rig.statuses, QStringList{});
        QCOMPARE(rig.session->status(), QStringLiteral("connected"));
        // Disposal does not reset these flags or the status: they keep the last values of the live
        // session.
        QVERIFY(rig.session->hasVideo() && rig.session->hasControl());
    }

    // A refusing close stops nothing: every later step still runs, and the first refusal is
    // what dispose reports once they have.
    void disposeRunsEveryStep_data()
    {
        // These names refuse only the closing calls, so start succeeds and every object exists
        // when dispose runs. In the last row two steps refuse, and control.close is reported
        // because it comes before pc.close.
        QTest::addColumn<QStringList>("refuse");
        QTest::addColumn<QString>("reported");
        QTest::newRow("input channel") << QStringList{"input.close"} << "input.close refused";
        QTest::newRow("data channel") << QStringList{"data.close"} << "data.close refused";
        QTest::newRow("peer connection") << QStringList{"pc.close"} << "pc.close refused";
        QTest::newRow("socket") << QStringList{"ws.close"} << "ws.close refused";
        QTest::newRow("renderer") << QStringList{"renderer.dispose"} << "renderer.dispose refused";
        QTest::newRow("channel, then peer connection")
            << QStringList{"control.close", "pc.close"} << "control.close refused";
    }

    void disposeRunsEveryStep()
    {
        QFETCH(QStringList, refuse);
        QFETCH(QString, reported);
        Rig rig;
        rig.fakes.webrtc.refuse = refuse;
        // The socket belongs to the signaling fake, which has its own switch; the list given to
        // the WebRTC fake has no effect on it.
        rig.fakes.signaling.refuseClose = refuse.contains("ws.close");
        rig.start();
        rig.openChannels();

        const auto before = rig.fakes.log.size();
        QString error;
        try {
            await(rig.session->dispose());
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        QCOMPARE(error, reported);
        // The same list as in disposeOrder. Refused calls are logged too, so the log looks the
        // same whichever step refuses.
        QCOMPARE(rig.fakes.logSince(before),
                 (QStringList{R"(ws.send {"type":"session-stop"})", "input.close", "control.close", "data.close",
                              "pc.close", "ws.close", "renderer.dispose"}));
        QVERIFY(rig.session->disposed());
    }

    // Events that still arrive during and after disposal change no status and do no harm.
    void eventsAfterDispose()
    {
        Rig rig;
        rig.start(fullToken, QStringLiteral("unattended"), QStringLiteral("pw"));
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        // The first answer has already been applied, giving "negotiating…". The second is left
        // pending, so that dispose runs while a coroutine of the session still waits on the stack.
        rig.fakes.webrtc.remoteGate.held = true;
        rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"T","type":"answer"}})"));
        rig.statuses.clear();
        QSignalSpy videoSpy(rig.session.get(), &ViewerSession::hasVideoChanged);
        QSignalSpy grantSpy(rig.session.get(), &ViewerSession::hasControlChanged);

        await(rig.session->dispose());
        rig.fakes.webrtc.remoteGate.release(); // the held answer completes after disposal
        // Lets the event loop run, so the coroutine released above can resume now, before the late
        // events follow.
        QTest::qWait(10);
        rig.fakes.pc()->setState(PeerConnectionState::Failed);
        rig.fakes.ws()->fail(QStringLiteral("late"));
        rig.control()->setState(DataChannelState::Open);
        // Each field would change something on a live session: the mode and status, the access
        // state, the grant. The session was started in unattended mode so that the refusal would
        // have an effect.
        rig.control()->receiveText(R"({"unattendedAllowed":false,"reason":"wrong-password","control":true})");
        rig.fakes.pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("late")});
        rig.fakes.pc()->localCandidate(IceCandidate{QStringLiteral("c"), QStringLiteral("0"), 0});

        QCOMPARE(rig.statuses, QStringList{});
        QCOMPARE(rig.session->status(), QStringLiteral("negotiating…"));
        QVERIFY(!rig.fakes.log.contains("renderer.setSource late"));
        QCOMPARE(videoSpy.size(), 0);
        QCOMPARE(grantSpy.size(), 0);
        // session-stop is still the last frame, so neither the late local candidate nor a new auth
        // reached the socket.
        QCOMPARE(rig.fakes.ws()->sent.last(), QStringLiteral(R"({"type":"session-stop"})"));
    }

    void disposeAfterServerClosedSendsNothing()
    {
        Rig rig;
        rig.start();
        rig.fakes.ws()->end();
        const auto sentBefore = rig.fakes.ws()->sent.size();
        // The socket has ended, so this candidate has nowhere to go. The check below covers it
        // together with the session-stop that dispose leaves out for the same reason.
        rig.fakes.pc()->localCandidate(IceCandidate{QStringLiteral("c"), QStringLiteral("0"), 0});
        await(rig.session->dispose());
        QCOMPARE(rig.fakes.ws()->sent.size(), sentBefore);
        QCOMPARE(rig.session->status(), QStringLiteral("server disconnected"));
    }

    // A session destroyed while it waits on the stack is never touched when the wait ends.
    void destroyedDuringWaits_data()
    {
        // The first two gates stop start itself, at createPeerConnection and at createOffer. For
        // the other two start runs through, and the frame sent below opens the wait inside the
        // handler of an incoming message.
        QTest::addColumn<QString>("gate");
        QTest::newRow("peer connection") << "create";
        QTest::newRow("offer") << "offer";
        QTest::newRow("answer") << "remote";
        QTest::newRow("candidate") << "ice";
    }

    void destroyedDuringWaits()
    {
        QFETCH(QString, gate);
        Rig rig;
        auto &w = rig.fakes.webrtc;
        Gate &g = gate == "create" ? w.createGate : gate == "offer" ? w.offerGate : gate == "remote" ? w.remoteGate : w.iceGate;
        g.held = true;
        // A QPointer clears itself when its object is destroyed, so the check after the reset
        // proves the session is really gone before the gate opens.
        QPointer<ViewerSession> session = rig.session.get();
        // Called directly and kept unawaited, since with the "create" or "offer" gate held it
        // cannot finish before the session is destroyed.
        QCoro::Task<> started = rig.session->start(json(fullToken), QStringLiteral("h-1"), QStringLiteral("approval"), {});
        if (gate == "remote")
            rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"answer","answer":{"sdp":"S","type":"answer"}})"));
        if (gate == "ice")
            rig.fakes.ws()->serverText(QStringLiteral(R"({"type":"ice","candidate":{"candidate":"c"}})"));
        rig.session.reset();
        QVERIFY(!session);
        g.release();
        // Gives the released coroutines time to resume; if one touched the destroyed session, it
        // would happen here, inside the test.
        QTest::qWait(20);
        // The peer connection made for the dead session is not kept alive either.
        QVERIFY(!w.pc);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The generated moc file has to
// be included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestViewerSession)
#include "test_viewer_session.moc"
