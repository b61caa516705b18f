// The dev service's signaling relay, driven with plain WebSockets and with a session on the
// real signaling socket, tokens issued by the dev service's own API.

#include "service/kestrove_api.h"
#include "session/viewer_session.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/test_env.h"

#include <QWebSocket>
#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

namespace {

// Both ids must match the middle part of the --device arguments in initTestCase, or the relay does
// not know the hosts.
const QString hostA = QStringLiteral("h-596465315");
const QString hostB = QStringLiteral("h-other");

// A WebSocket that keeps what it receives.
class Client {
public:
    // The handlers are connected before the socket opens, so no early message is missed. They hold
    // a pointer to this object, which therefore has to stay at one address; the helpers below hand
    // it out in a unique_ptr.
    explicit Client(const QString &url)
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws, [this](const QString &t) { received << t; });
        QObject::connect(&ws, &QWebSocket::disconnected, &ws, [this] { closed = true; });
        ws.open(QUrl(url));
    }
    // Runs the event loop for up to 10 seconds, since the socket makes no progress without it.
    bool connected() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 10000); }
    void send(const QByteArray &text) { ws.sendTextMessage(QString::fromUtf8(text)); }
    // Literals are wrapped in QByteArray by the callers, because a bare one could convert to
    // either overload's type.
    void send(const Json &message) { send(QByteArray::fromStdString(message.dump())); }
    // The next message received, or "" after a timeout.
    QString next(int timeoutMs = 5000)
    {
        // A message that came earlier is returned at once, oldest first. After a timeout the
        // result equals QString(), which tests also use to prove silence.
        if (!QTest::qWaitFor([this] { return !received.isEmpty(); }, timeoutMs))
            return QString();
        return received.takeFirst();
    }

    QWebSocket ws;
    // Messages not yet taken by next(). Tests compare it with an empty list to show that nothing
    // else came.
    QStringList received;
    // Once set it stays set, so a close is noticed even if it happened during an earlier wait.
    bool closed = false;
};

// Expected messages are compared as text, so the order of keys and the absence of extra ones count
// too.
QString text(const Json &j) { return QString::fromStdString(j.dump()); }

// The sdp value serves as a mark: tests give offers different ones to see which of them got
// through.
Json offerTo(const QString &target, const char *sdp = "S")
{
    return Json{{"type", "offer"}, {"target", target.toStdString()}, {"offer", {{"sdp", sdp}, {"type", "offer"}}}};
}

} // namespace

class TestSignalingRelay : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    // Logged in once by initTestCase; the tokens of all tests are issued through it.
    std::unique_ptr<KestroveApi> api;

    QString url() const { return service->signalingUrl(); }

    // Each call asks the service for new connect data. Its viewerId, plan, token and userKey
    // together make up a register message.
    Json token(const QString &hostId) { return await(api->connectToken(hostId)); }

    // Returns a host connection that the relay has confirmed, or null if any step failed, so
    // callers must check it. Waiting for the confirmation matters: a viewer's offer sent
    // afterwards finds the host already there.
    std::unique_ptr<Client> host(const QString &hostId, const char *secret)
    {
        auto c = std::make_unique<Client>(url());
        if (!c->connected())
            return nullptr;
        c->send(Json{{"type", "host-register"}, {"hostId", hostId.toStdString()}, {"secret", secret}});
        // Covers silence as well, since next() gives an empty string after its timeout.
        if (c->next() != QLatin1String(R"({"type":"host-registered"})"))
            return nullptr;
        return c;
    }

    // A registered viewer for hostId; its id in *viewerId.
    std::unique_ptr<Client> viewer(const QString &hostId, QString *viewerId)
    {
        const Json t = token(hostId);
        auto c = std::make_unique<Client>(url());
        if (!c->connected())
            return nullptr;
        // No confirmation is awaited, for a viewer gets none. What is sent next on this socket
        // arrives after the register message, because a WebSocket keeps the order.
        c->send(Json{{"type", "register"}, {"id", t["viewerId"]}, {"plan", t["plan"]}, {"token", t["token"]},
                     {"userKey", t["userKey"]}});
        *viewerId = QString::fromStdString(t["viewerId"].get<std::string>());
        return c;
    }

    // A refusal has two parts, in this order: an error message, then the closing of the socket. A
    // failed check leaves only this function, while the test that called it goes on and is still
    // marked as failed.
    static void expectRefused(Client &c)
    {
        QVERIFY(c.next().startsWith(QLatin1String(R"({"type":"error","error":)")));
        QTRY_VERIFY(c.closed);
    }

private slots:
    void initTestCase()
    {
        // Two hosts with different secrets are needed for the cases where one side uses what
        // belongs to the other. The first secret must equal DevService::demoHostSecret, which the
        // tests use for hostA.
        service = std::make_unique<DevService>(QStringList{
            "--device", "596465315:h-596465315:dev-host-secret", "--device", "111222333:h-other:other-secret"});
        QVERIFY(service->ok());
        QVERIFY(service->signalingPort() != 0);
        // Comes before the API client and any session are made, so that they use the local ports.
        useLocalService(service->apiPort(), service->signalingPort());
        api = std::make_unique<KestroveApi>();
        // Waits for the login, as the connect tokens are requested on this account.
        await(api->login(DevService::demoEmail, DevService::demoPassword));
    }

    void hostRegistration_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right secret") << QByteArray(R"({"type":"host-register","hostId":"h-other","secret":"other-secret"})")
                                      << true;
        QTest::newRow("wrong secret") << QByteArray(R"({"type":"host-register","hostId":"h-other","secret":"nope"})")
                                      << false;
        // This secret is valid, but for h-596465315. The relay must check the pair and not just
        // whether the secret is known.
        QTest::newRow("another host's secret")
            << QByteArray(R"({"type":"host-register","hostId":"h-other","secret":"dev-host-secret"})") << false;
        // The reverse case: a secret in use, with a host id that no --device argument gave.
        QTest::newRow("unknown host") << QByteArray(R"({"type":"host-register","hostId":"h-1","secret":"other-secret"})")
                                      << false;
        QTest::newRow("no secret") << QByteArray(R"({"type":"host-register","hostId":"h-other"})") << false;
        QTest::newRow("numeric secret") << QByteArray(R"({"type":"host-register","hostId":"h-other","secret":1})")
                                        << false;
    }

    void hostRegistration()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, accepted);
        Client c(url());
        QVERIFY(c.connected());
        c.send(message);
        if (accepted) {
            QCOMPARE(c.next(), QStringLiteral(R"({"type":"host-registered"})"));
            // Leaves time for a close that might follow the confirmation.
            QTest::qWait(50);
            QVERIFY(!c.closed);
        } else {
            expectRefused(c);
        }
    }

    void viewerRegistration_data()
    {
        QTest::addColumn<QString>("change"); // what is wrong with the register message
        // An empty change leaves the message as it is, the one row where the offer must arrive.
        QTest::newRow("valid") << "";
        QTest::newRow("unknown token") << "token";
        QTest::newRow("other viewer's id") << "id";
        QTest::newRow("no token") << "no token";
        QTest::newRow("numeric token") << "numeric token";
    }

    void viewerRegistration()
    {
        QFETCH(QString, change);
        // The host is present in every row, so an offer that fails to arrive was held back by the
        // relay and not lost for want of a receiver.
        auto h = host(hostA, DevService::demoHostSecret);
        QVERIFY(h);
        const Json t = token(hostA);
        Json reg{{"type", "register"}, {"id", t["viewerId"]}, {"plan", t["plan"]}, {"token", t["token"]},
                 {"userKey", t["userKey"]}};
        if (change == "token")
            reg["token"] = "0123456789abcdef0123456789abcdef";
        else if (change == "id")
            reg["id"] = "v-someone-else";
        else if (change == "no token")
            reg.erase("token");
        else if (change == "numeric token")
            reg["token"] = 12;
        Client v(url());
        QVERIFY(v.connected());
        v.send(reg);
        // Sent without waiting for the outcome of the register message. In the refused rows the
        // offer is thus already on its way, and it must still not reach the host.
        v.send(offerTo(hostA));
        if (change.isEmpty()) {
            // The relay replaces target by from, with the viewer's id, so the host knows whom to
            // answer.
            QCOMPARE(h->next(), text(Json{{"type", "offer"}, {"from", t["viewerId"]},
                                          {"offer", {{"sdp", "S"}, {"type", "offer"}}}}));
        } else {
            expectRefused(v);
            // Nothing within 300 ms counts as not forwarded.
            QCOMPARE(h->next(300), QString());
        }
    }

    void tokenUsedOnce()
    {
        auto h = host(hostA, DevService::demoHostSecret);
        QVERIFY(h);
        const Json t = token(hostA);
        // The same message is used three times: first with success, then while the first viewer is
        // connected, then after it has left.
        const Json reg{{"type", "register"}, {"id", t["viewerId"]}, {"plan", t["plan"]}, {"token", t["token"]},
                       {"userKey", t["userKey"]}};
        auto first = std::make_unique<Client>(url());
        QVERIFY(first->connected());
        first->send(reg);
        Client second(url());
        QVERIFY(second.connected());
        QTest::qWait(100); // the first register is handled first
        second.send(reg);
        expectRefused(second);

        first->ws.close();
        // The stop tells the host that its viewer is gone. It also shows that the relay has
        // handled the close, so the third attempt really comes afterwards.
        QCOMPARE(h->next(), text(Json{{"type", "session-stop"}, {"from", t["viewerId"]}}));
        Client third(url());
        QVERIFY(third.connected());
        third.send(reg);
        // Leaving does not release the token; a new connection needs a new one.
        expectRefused(third);
    }

    // Viewer messages reach only the host the token was for; host messages only that host's
    // viewer. A refused message is checked by the next, good one arriving first.
    void forwardingRules()
    {
        auto a = host(hostA, DevService::demoHostSecret);
        auto b = host(hostB, "other-secret");
        QVERIFY(a && b);
        QString vid, otherVid;
        auto v = viewer(hostA, &vid);
        auto other = viewer(hostB, &otherVid);
        QVERIFY(v && other);
        const Json from = vid.toStdString();

        // A's viewer has no token for host B. The offer is dropped without closing the socket, as
        // the next one still arrives at A.
        v->send(offerTo(hostB));
        v->send(offerTo(hostA, "for-a"));
        QCOMPARE(a->next(), text(Json{{"type", "offer"}, {"from", from}, {"offer", {{"sdp", "for-a"}, {"type", "offer"}}}}));

        v->send(QByteArray(R"({"type":"ice","target":"h-596465315","candidate":{"sdpMLineIndex":0,"candidate":"c","x":1}})"));
        // The candidate is rebuilt and not passed on as it came: the unknown key x is gone, the
        // missing sdpMid has become null and the keys have a fixed order.
        QCOMPARE(a->next(), QStringLiteral(R"({"type":"ice","from":"%1","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":0}})").arg(vid));

        // Host B cannot answer A's viewer; host A can, and only to it.
        b->send(Json{{"type", "answer"}, {"target", from}, {"answer", {{"sdp", "from-b"}, {"type", "answer"}}}});
        a->send(Json{{"type", "answer"}, {"target", from}, {"answer", {{"type", "answer"}, {"sdp", "A"}}}});
        // The viewer gets neither target nor sender, and sdp comes first although the host sent
        // type first. B's answer would show up here or in the check of received below.
        QCOMPARE(v->next(), QStringLiteral(R"({"type":"answer","answer":{"sdp":"A","type":"answer"}})"));
        a->send(QByteArray(R"({"type":"ice","target":"%1","candidate":{"candidate":"hc","sdpMid":"0","sdpMLineIndex":1}})")
                    .replace("%1", vid.toUtf8()));
        QCOMPARE(v->next(), QStringLiteral(R"({"type":"ice","candidate":{"candidate":"hc","sdpMid":"0","sdpMLineIndex":1}})"));
        QTest::qWait(100); // messages of different sockets may pass each other
        QCOMPARE(v->received, QStringList{});

        v->send(QByteArray(R"({"type":"session-stop"})"));
        // The viewer's own stop is forwarded, and closing its socket leads to a second one, so a
        // host must cope with two.
        QCOMPARE(a->next(), text(Json{{"type", "session-stop"}, {"from", from}}));
        v->ws.close();
        QCOMPARE(a->next(), text(Json{{"type", "session-stop"}, {"from", from}}));

        // Nothing of A's viewer reached B or B's viewer.
        other->send(offerTo(hostB, "for-b"));
        // Had the very first offer, meant for B by A's viewer, been forwarded, it would be the
        // next message here instead of "for-b".
        QCOMPARE(b->next(), text(Json{{"type", "offer"}, {"from", otherVid.toStdString()},
                                      {"offer", {{"sdp", "for-b"}, {"type", "offer"}}}}));
        QCOMPARE(other->received, QStringList{});
        QCOMPARE(b->received, QStringList{});
    }

    void malformedFramesDropped()
    {
        auto a = host(hostA, DevService::demoHostSecret);
        QVERIFY(a);
        const Json t = token(hostA);
        Client v(url());
        QVERIFY(v.connected());
        v.send(offerTo(hostA, "before-register")); // dropped: not registered yet
        // A null plan and an empty userKey do not prevent the registration; the offer at the end
        // would not arrive otherwise.
        v.send(Json{{"type", "register"}, {"id", t["viewerId"]}, {"plan", nullptr}, {"token", t["token"]},
                    {"userKey", ""}});
        // The frames go from text that is no JSON over missing or wrongly typed fields to
        // well-formed messages that a registered viewer may not send, such as another register or
        // a host-register with the right secret. The last two nest 100,000 arrays, one left open
        // and one closed, which the relay has to survive.
        const QList<QByteArray> bad = {
            "not json",
            "[1,2]",
            "\"offer\"",
            R"({"type":5})",
            R"({"target":"h-596465315","offer":{"sdp":"S","type":"offer"}})",
            R"({"type":"offer","offer":{"sdp":"S","type":"offer"}})",
            R"({"type":"offer","target":"h-596465315"})",
            R"({"type":"offer","target":"h-596465315","offer":{"sdp":1,"type":"offer"}})",
            R"({"type":"offer","target":"h-596465315","offer":"S"})",
            R"({"type":"ice","target":"h-596465315","candidate":{"candidate":"c","sdpMLineIndex":"0"}})",
            R"({"type":"ice","target":"h-596465315","candidate":null})",
            R"({"type":"ice","target":7,"candidate":{"candidate":"c"}})",
            R"({"type":"register","id":"x","token":"y"})",
            R"({"type":"host-register","hostId":"h-596465315","secret":"dev-host-secret"})",
            QByteArray(100000, '['),
            QByteArray(100000, '[') + QByteArray(100000, ']'),
        };
        for (const auto &frame : bad)
            v.send(frame);
        // The content is a valid offer, so only the binary frame type can be the reason for
        // dropping it.
        v.ws.sendBinaryMessage(QByteArray::fromStdString(offerTo(hostA, "binary").dump()));
        // The host's side gets the same treatment: cut-off JSON and an answer to an unknown viewer
        // are dropped, and the host stays connected.
        a->send(QByteArray("{\"type\":\"answer\",\"target\":"));
        a->send(QByteArray(R"({"type":"answer","target":"nobody","answer":{"sdp":"A","type":"answer"}})"));
        v.send(offerTo(hostA, "after"));
        // The relay may take a while over the deeply nested frames, above all under the sanitizers.
        QCOMPARE(a->next(60000), text(Json{{"type", "offer"}, {"from", t["viewerId"]}, {"offer", {{"sdp", "after"}, {"type", "offer"}}}}));
        QCOMPARE(a->received, QStringList{});
        // Unlike a refused registration, a malformed frame brings neither an error message nor a
        // close.
        QVERIFY(!v.closed);
        QCOMPARE(v.received, QStringList{});
    }

    void newerHostRegistrationReplacesOlder()
    {
        auto older = host(hostB, "other-secret");
        QVERIFY(older);
        auto newer = host(hostB, "other-secret");
        QVERIFY(newer);
        // The relay closes the older connection itself, so a host that reconnects need not wait
        // for its old socket to time out.
        QTRY_VERIFY(older->closed);
        QString vid;
        auto v = viewer(hostB, &vid);
        QVERIFY(v);
        v->send(offerTo(hostB));
        // Only the start is compared; what matters is that the offer goes to the newer connection.
        QVERIFY(newer->next().startsWith(QLatin1String(R"({"type":"offer")")));
    }

    // A session on the real socket: register goes first (the relay drops anything before it),
    // the host's answer and candidates come back, and disposal stops the session.
    void sessionThroughRelay()
    {
        auto a = host(hostA, DevService::demoHostSecret);
        QVERIFY(a);
        const Json t = token(hostA);
        const std::string vid = t["viewerId"].get<std::string>();

        FakePlatform fakes;
        // Only the peer connection is faked, the signaling socket is real. fakes is declared first
        // because the session keeps a pointer into it.
        ViewerSession session(QString(), SessionPlatform{&fakes.webrtc, &SignalingSocketFactory::real()});
        await(session.start(t, hostA, QStringLiteral("approval"), std::nullopt));
        QCOMPARE(session.status(), QStringLiteral("connecting to server…"));
        // The sdp is the one that the fake peer connection produces for its offer.
        QCOMPARE(a->next(), text(Json{{"type", "offer"}, {"from", vid},
                                      {"offer", {{"sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}, {"type", "offer"}}}}));
        fakes.pc()->localCandidate(IceCandidate{QStringLiteral("candidate:1"), QStringLiteral("0"), 0});
        QCOMPARE(a->next(), text(Json{{"type", "ice"}, {"from", vid},
                                      {"candidate", {{"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}}));

        a->send(Json{{"type", "answer"}, {"target", vid}, {"answer", {{"sdp", "A"}, {"type", "answer"}}}});
        // Sent right behind the answer on the same socket, so the session receives the candidate
        // after the remote description.
        a->send(Json{{"type", "ice"}, {"target", vid}, {"candidate", {{"candidate", "hc"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
        QTRY_COMPARE(session.status(), QStringLiteral("negotiating…"));
        // The log entry joins candidate, sdpMid and sdpMLineIndex with bars: "hc", "0" and 0 give
        // hc|0|0.
        QTRY_VERIFY(fakes.log.contains(QStringLiteral("pc.addIceCandidate hc|0|0")));

        await(session.dispose(), 10000);
        // This first stop is sent by the session itself during disposal; the relay adds the next
        // one.
        QCOMPARE(a->next(), text(Json{{"type", "session-stop"}, {"from", vid}}));
        QCOMPARE(a->next(), text(Json{{"type", "session-stop"}, {"from", vid}})); // its socket closed
        // Disposal leaves the last status text standing.
        QCOMPARE(session.status(), QStringLiteral("negotiating…"));
    }
};

QTEST_GUILESS_MAIN(TestSignalingRelay)
#include "test_signaling_relay.moc"
