// A real session (webrtcbin, WSS signaling, the dev service's relay) against the dev host:
// access negotiation on "control" and every input message on "input".

#include "e2e_fixture.h"

using namespace kestrove;
using namespace kestrove::test;

// Starts a dev host process and a viewer session against a local service, then compares what the
// host logged on its channels with what the session should have sent. init() gives each test, and
// each data row, its own service. The test starts a host on it, waits until that is ready, and
// only then lets startSession() sign in and connect. Hosts and sessions are locals of the tests,
// so they are gone before cleanup() drops the service they use.
class TestE2eAccessInput : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;

    // A null `password` means none was given, which is distinct from an empty one; both go to
    // start() as they are. The api object lives only for this call: the session gets the account
    // email, token and host id from it.
    std::unique_ptr<ViewerSession> startSession(const QString &mode, std::optional<QString> password)
    {
        KestroveApi api;
        const Connected c = demoToken(api);
        auto session = std::make_unique<ViewerSession>(api.accountEmail().value_or(QString()));
        await(session->initRenderer());
        await(session->start(c.token, c.hostId, mode, password));
        return session;
    }

    static QStringList controlTypes(const DevHostProcess &host)
    {
        QStringList out;
        for (const QString &t : host.logTexts(QStringLiteral("control")))
            out << t;
        return out;
    }

private slots:
    // QtTest runs this before every data row as well, so no row sees another's service. The ports
    // are known only once the service exists, hence the order; a failed check here skips the test.
    void init()
    {
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
        useLocalService(service->apiPort(), service->signalingPort());
    }
    void cleanup() { service.reset(); }

    void access_data()
    {
        QTest::addColumn<QStringList>("hostArgs");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("password"); // "-" for none
        QTest::addColumn<QStringList>("statuses"); // seen in this order
        QTest::addColumn<QStringList>("controlSent"); // what the host received on "control", in order
        QTest::addColumn<bool>("control");

        const QString email = QString::fromLatin1(DevService::demoEmail);
        // As the host logs it: a password is masked.
        auto auth = [&](const QString &m, const QString &pw) {
            // The logs are compared as text, so key order and spacing matter. An empty password
            // stays empty: auth("approval", "") gives "password":"", while "pw 1" and "wrong" both
            // give eight asterisks, so only the statuses tell those two apart.
            return QStringLiteral("{\"type\":\"auth\",\"mode\":\"%1\",\"password\":\"%2\",\"email\":\"%3\",\"location\":\"Local dev service\"}")
                .arg(m, pw.isEmpty() ? pw : QStringLiteral("********"), email);
        };
        const QString helloU = QStringLiteral("{\"type\":\"hello\",\"mode\":\"unattended\"}");
        const QString helloA = QStringLiteral("{\"type\":\"hello\",\"mode\":\"approval\"}");

        QTest::newRow("unattended, right password")
            << QStringList{QStringLiteral("--password"), QStringLiteral("pw 1")} << "unattended" << "pw 1"
            << QStringList{QStringLiteral("checking host access\u2026"), QStringLiteral("authenticating\u2026")}
            << QStringList{helloU, auth(QStringLiteral("unattended"), QStringLiteral("pw 1"))} << true;
        // Only control is refused here: access() waits for video in every row, this one included.
        QTest::newRow("unattended, wrong password")
            << QStringList{QStringLiteral("--password"), QStringLiteral("right")} << "unattended" << "wrong"
            << QStringList{QStringLiteral("authenticating\u2026"), QStringLiteral("wrong password")}
            << QStringList{helloU, auth(QStringLiteral("unattended"), QStringLiteral("wrong"))} << false;
        // The password is empty rather than "-", so the session starts with an empty password. The
        // host refuses unattended mode, and the session sends a second auth with mode "approval"
        // on the same channel, without another hello.
        QTest::newRow("unattended disabled: falls back to approval")
            << QStringList{QStringLiteral("--no-unattended"), QStringLiteral("--approve-delay-ms"), QStringLiteral("100")}
            << "unattended" << ""
            << QStringList{QStringLiteral("authenticating\u2026"),
                           QStringLiteral("unattended not allowed \u2014 requesting approval\u2026"),
                           QStringLiteral("waiting for host to allow\u2026")}
            << QStringList{helloU, auth(QStringLiteral("unattended"), QString()), auth(QStringLiteral("approval"), QString())}
            << false;
        QTest::newRow("approval")
            << QStringList{QStringLiteral("--approve-delay-ms"), QStringLiteral("100")} << "approval" << "-"
            << QStringList{QStringLiteral("checking host access\u2026"), QStringLiteral("waiting for host to allow\u2026")}
            << QStringList{helloA, auth(QStringLiteral("approval"), QString())} << false;
    }

    void access()
    {
        QFETCH(QStringList, hostArgs);
        QFETCH(QString, mode);
        QFETCH(QString, password);
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, controlSent);
        QFETCH(bool, control);

        DevHostProcess host(*service, hostArgs);
        QVERIFY2(host.waitReady(), host.errors().constData());
        auto session = startSession(mode, password == u"-" ? std::nullopt : std::optional<QString>(password));
        // Sees only changes from here on; a status set before startSession() returned is not in
        // the list.
        StatusRecorder recorder(session.get());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.sawInOrder(statuses), 30000);
        // The whole list must match, so a repeated or additional message fails the row, whereas
        // the statuses above may have others between them.
        QTRY_COMPARE_WITH_TIMEOUT(host.logTexts(QStringLiteral("control")), controlSent, 10000);
        if (control)
            QTRY_VERIFY_WITH_TIMEOUT(session->hasControl(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(session->hasVideo(), 30000);
        if (!control) {
            // hasControl() being false at once would prove little, so a late grant gets time to
            // show up.
            QTest::qWait(600); // approval and refusals grant nothing by themselves
            QVERIFY(!session->hasControl());
        }
        await(session->dispose());
    }

    // Approval alone leaves the viewer without control; it takes an explicit request, which must
    // be the last control message the host has logged by the time control is granted.
    void controlRequestGrants()
    {
        DevHostProcess host(*service, {QStringLiteral("--approve-delay-ms"), QStringLiteral("100")});
        QVERIFY(host.waitReady());
        auto session = startSession(QStringLiteral("approval"), std::nullopt);
        // The channel pointer can still be null while the session connects, so it is tested before
        // its state.
        QTRY_VERIFY_WITH_TIMEOUT(session->controlChannel() && session->controlChannel()->state() == DataChannelState::Open, 30000);
        QTest::qWait(500);
        QVERIFY(!session->hasControl());
        session->requestControl();
        QTRY_VERIFY_WITH_TIMEOUT(session->hasControl(), 10000);
        QCOMPARE(host.logTexts(QStringLiteral("control")).last(), QStringLiteral("{\"type\":\"control-request\"}"));
        await(session->dispose());
        // Disposing must tell the host: the newest log line has to be a session-stop. Lines
        // without a "type" count as an empty string and keep the wait going.
        QTRY_VERIFY_WITH_TIMEOUT(!host.logLines().empty() && host.logLines().back().value("type", "") == "session-stop", 10000);
    }

    // Sends each kind of input once or more, then a burst of moves, and expects the host's log to
    // hold exactly the same messages in the same order.
    void everyInputMessageArrivesInOrder()
    {
        DevHostProcess host(*service, {QStringLiteral("--password"), QStringLiteral("pw")});
        QVERIFY(host.waitReady());
        auto session = startSession(QStringLiteral("unattended"), QStringLiteral("pw"));
        QTRY_VERIFY_WITH_TIMEOUT(session->inputChannel() && session->inputChannel()->state() == DataChannelState::Open, 30000);

        session->sendMove(0.25, 0.75);
        session->sendDown(QStringLiteral("left"));
        session->sendUp(QStringLiteral("left"));
        session->sendDown(QStringLiteral("right"));
        session->sendUp(QStringLiteral("right"));
        session->sendScroll(-120);
        session->sendScroll(120);
        session->sendKey(QStringLiteral("c"), {QStringLiteral("ctrl")});
        session->sendKey(QStringLiteral("Enter"), {});
        // A non-ASCII character must arrive as plain UTF-8, and the quote on the next line escaped
        // as \" inside the JSON text.
        session->sendType(QString::fromUtf8("\xc3\xa9"));
        session->sendType(QStringLiteral("\""));
        session->sendCombo(QStringLiteral("wine"));
        session->sendCtrlAltDel();
        // "b" is put before "a" so that the comparison also shows that keys keep their insertion
        // order instead of being sorted.
        session->sendInput(Json{{"t", "custom"}, {"b", 1}, {"a", Json::array({1, "x"})}});
        // 201 moves, both ends included: i = 0 gives (0, 1), i = 50 gives (0.25, 0.75) and i = 200
        // gives (1, 0). Dividing by 200.0 keeps the fractions.
        for (int i = 0; i <= 200; ++i)
            session->sendMove(i / 200.0, 1.0 - i / 200.0);

        QStringList expected{
            "{\"t\":\"move\",\"x\":0.25,\"y\":0.75}", "{\"t\":\"down\",\"btn\":\"left\"}", "{\"t\":\"up\",\"btn\":\"left\"}",
            "{\"t\":\"down\",\"btn\":\"right\"}", "{\"t\":\"up\",\"btn\":\"right\"}", "{\"t\":\"scroll\",\"dy\":-120}",
            "{\"t\":\"scroll\",\"dy\":120}", "{\"t\":\"key\",\"key\":\"c\",\"mods\":[\"ctrl\"]}",
            "{\"t\":\"key\",\"key\":\"Enter\",\"mods\":[]}", QString::fromUtf8("{\"t\":\"type\",\"text\":\"\xc3\xa9\"}"),
            "{\"t\":\"type\",\"text\":\"\\\"\"}", "{\"t\":\"combo\",\"name\":\"wine\"}", "{\"t\":\"combo\",\"name\":\"cad\"}",
            "{\"t\":\"custom\",\"b\":1,\"a\":[1,\"x\"]}"};
        // Built with dump() because values such as 1.0 - i / 200.0 may not print as short
        // decimals; the same arithmetic as in the sending loop gives the same digits.
        for (int i = 0; i <= 200; ++i)
            expected << QString::fromStdString(Json{{"t", "move"}, {"x", i / 200.0}, {"y", 1.0 - i / 200.0}}.dump());
        // Waits for the count first, 14 single messages plus 201 moves, 215 in all; the comparison
        // after it then checks content and order.
        QTRY_COMPARE_WITH_TIMEOUT(host.logTexts(QStringLiteral("input")).size(), expected.size(), 15000);
        QCOMPARE(host.logTexts(QStringLiteral("input")), expected);
        await(session->dispose());
    }
};

QTEST_GUILESS_MAIN(TestE2eAccessInput)
#include "test_e2e_access_input.moc"
