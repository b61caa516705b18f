/*
 * Works the connect screen through its QML controls and reads the outcome from the error line, the
 * recorded requests and the session held by the application state. A successful attempt makes two
 * requests, a lookup that turns the Device ID into a host id and then a token request for that
 * host, so tests queue two replies in that order. init() signs in and empties the record, so each
 * test starts on the connect screen with no requests counted. The session factory is static and
 * shared by the whole run; a test that swaps it puts the fakes back with useFakeSessions().
 */
#include "gui/shell/app_state.h"
#include "gui/screens/connect_screen.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/qml_app.h"
#include "support/recording_https_server.h"
#include "core/errors.h"
#include "support/test_env.h"

#include <QtTest>
#include <list>

using namespace kestrove;
using namespace kestrove::test;

namespace {
const QByteArray jsonType = "application/json";
QByteArray json(int status, const QByteArray &body)
{
    return RecordingHttpsServer::response(status, {{"Content-Type", jsonType}}, body);
}
// An accepted reply to the second request. deviceIds() finds its location, "Lab", again on the
// session.
const QByteArray tokenBody = R"({"viewerId":"v-1","token":"tok","plan":"dev","userKey":"k","email":"ada@example.com","location":"Lab"})";

class RefusingRenderer : public FakeRenderer {
public:
    using FakeRenderer::FakeRenderer;
    QCoro::Task<> initialize() override
    {
        throw PlatformError(QStringLiteral("renderer refused"));
        // Never reached, but it makes the function a coroutine: the exception is kept in the task
        // and rethrown where that is awaited, not at the call.
        co_return;
    }
};

// Differs from the plain fake only in the renderer it hands out, so the failure comes while the
// session is being prepared, before a peer connection is made.
class RefusingRendererFactory : public FakeWebRtcFactory {
public:
    explicit RefusingRendererFactory(QStringList *log) : FakeWebRtcFactory(log), m_log(log) {}
    std::unique_ptr<VideoRenderer> createRenderer() override { return std::make_unique<RefusingRenderer>(m_log, &m_refuse); }

private:
    QStringList *m_log;
    // Stays empty: the refusal comes from the throw in RefusingRenderer, not from this list.
    const QStringList m_refuse;
};
} // namespace

class TestConnectScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingHttpsServer> server;
    // A list keeps its elements in place as it grows, so pointers held by earlier sessions stay
    // valid. It is not emptied between tests; back() is the platform added last.
    std::list<FakePlatform> platforms; // outlive every session made on them
    std::unique_ptr<QmlApp> app;

    // Gives an empty string both for a missing line and for a blank one; errorShown() tells the
    // two apart.
    QString errorLine() const
    {
        QQuickItem *line = app->find(QStringLiteral("errorLine"));
        return line ? line->property("text").toString() : QString();
    }
    bool errorShown() const { return app->find(QStringLiteral("errorLine")) != nullptr; }
    // Looked up anew on each call, because items such as the password field come and go with the
    // screen's state.
    QQuickItem *item(const char *name) const { return app->find(QString::fromLatin1(name)); }

    // Each session gets a platform of its own, so the log of platforms.back() holds nothing from
    // earlier sessions. The session is returned as a plain pointer and is not deleted here.
    void useFakeSessions()
    {
        ConnectScreenState::setSessionFactory([this](const QString &email) {
            platforms.emplace_back();
            return new ViewerSession(email, platforms.back().platform());
        });
    }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        useFakeSessions();
    }

    // Qt Test calls this before every data row, not just once per function, so rows do not see
    // each other's text, errors or sessions.
    void init()
    {
        server = std::make_unique<RecordingHttpsServer>();
        useLocalService(server->port(), 1);
        // Built only after the service address points at the new server.
        app = std::make_unique<QmlApp>();
        server->enqueue(RecordingHttpsServer::response(
            200, {{"Content-Type", jsonType}, {"Set-Cookie", "ks_session=c1"}}, R"({"email":"ada@example.com"})"));
        await(app->state()->api()->login(QStringLiteral("a"), QStringLiteral("b")));
        app->state()->onSignedIn();
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        // Drops the login request, so the counts in the tests cover Connect alone.
        server->requests.clear();
    }

    // init() replaces the server before it replaces the window; without this the old window would
    // still be alive when its server went away.
    void cleanup() { app.reset(); }

    // Whatever is not a plain digit is dropped, and exactly nine digits must remain:
    // "id596465315x" passes, while eight or ten digits are refused. The leading characters of the
    // last row are dropped just as letters are.
    void deviceIds_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent"); // empty: the error line, nothing sent
        QTest::newRow("plain") << "596465315" << "596465315";
        QTest::newRow("groups with spaces") << "596 465 315" << "596465315";
        QTest::newRow("groups with dashes") << "596-465-315" << "596465315";
        QTest::newRow("letters around") << "id596465315x" << "596465315";
        QTest::newRow("8 digits") << "59646531" << "";
        QTest::newRow("10 digits") << "5964653150" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("other digits do not count") << QString::fromUtf8("\xd9\xa5\xd9\xa9\xd9\xa6 596465315") << "596465315";
    }

    void deviceIds()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        if (!sent.isEmpty()) {
            server->enqueue(json(200, R"({"hostId":"h-1"})"));
            server->enqueue(json(200, tokenBody));
        }
        app->typeInto(item("deviceIdField"), typed);
        app->click(item("connectButton"));
        if (sent.isEmpty()) {
            // Compared without waiting: the refusal must be shown within the click itself.
            QCOMPARE(errorLine(), QStringLiteral("Enter the 9-digit Device ID"));
            // Gives a request sent by mistake time to arrive; counting at once could miss it.
            QTest::qWait(100);
            QCOMPARE(server->requests.size(), 0);
            // The field keeps the text as typed, so the user can correct it.
            QCOMPARE(item("deviceIdField")->property("text").toString(), typed);
            return;
        }
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("sessionView"));
        QCOMPARE(server->requests.size(), 2);
        // The separators are gone by now: "596-465-315" is sent as {"displayId":"596465315"}.
        QCOMPARE(server->requests[0].body, QByteArray("{\"displayId\":\"") + sent.toUtf8() + "\"}");
        // The host id comes from the first reply, which shows that the two requests are chained.
        QCOMPARE(server->requests[1].body, QByteArray(R"({"hostId":"h-1"})"));
        ViewerSession *session = app->state()->session();
        QCOMPARE(session->target().value(), QStringLiteral("h-1"));
        QCOMPARE(session->email(), QStringLiteral("ada@example.com"));
        QCOMPARE(session->location(), QStringLiteral("Lab"));
        QCOMPARE(session->status(), QStringLiteral("connecting to server\u2026"));
    }

    void accessModes_data()
    {
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("passwordGiven");
        // An empty password with the switch on still counts as given: the session holds an empty
        // string, not an absent value.
        QTest::newRow("switch on, empty password") << true << "" << "unattended" << true;
        QTest::newRow("switch on, password") << true << "s3cret pw" << "unattended" << true;
        QTest::newRow("switch off after typing") << false << "typed" << "approval" << false;
    }

    void accessModes()
    {
        QFETCH(bool, switchOn);
        QFETCH(QString, password);
        QFETCH(QString, mode);
        QFETCH(bool, passwordGiven);
        QVERIFY(!item("unattendedPasswordField"));
        app->click(item("unattendedSwitch"));
        QTRY_VERIFY(item("unattendedPasswordField"));
        app->typeInto(item("unattendedPasswordField"), password);
        // The field exists only while the switch is on, so the password is typed first. Off, on
        // and off again then shows that the text survives hiding, and leaves the switch off for
        // the attempt.
        if (!switchOn) {
            app->click(item("unattendedSwitch"));
            QTRY_VERIFY(!item("unattendedPasswordField"));
            app->click(item("unattendedSwitch"));
            QTRY_VERIFY(item("unattendedPasswordField"));
            QCOMPARE(item("unattendedPasswordField")->property("text").toString(), password); // kept while hidden
            app->click(item("unattendedSwitch"));
        }
        server->enqueue(json(200, R"({"hostId":"h-1"})"));
        server->enqueue(json(200, tokenBody));
        app->typeInto(item("deviceIdField"), QStringLiteral("596465315"));
        app->click(item("connectButton"));
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("sessionView"));
        ViewerSession *session = app->state()->session();
        QCOMPARE(session->mode(), mode);
        // With the switch off the typed text must not reach the session, even though the screen
        // still remembers it.
        QCOMPARE(session->unattendedPassword().has_value(), passwordGiven);
        if (passwordGiven)
            QCOMPARE(*session->unattendedPassword(), password);
    }

    void serviceErrorsShownExactly_data()
    {
        QTest::addColumn<QByteArray>("lookup");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("shown");
        QTest::newRow("lookup refused") << json(404, R"({"error":"No machine with this Device ID"})") << QByteArray()
                                        << "No machine with this Device ID";
        // This body is not JSON and has no error text to show, so the status code takes its place.
        QTest::newRow("lookup 500") << json(500, "oops") << QByteArray() << "HTTP 500";
        QTest::newRow("token refused") << json(200, R"({"hostId":"h"})") << json(403, R"({"error":"Host is offline"})")
                                       << "Host is offline";
    }

    void serviceErrorsShownExactly()
    {
        QFETCH(QByteArray, lookup);
        QFETCH(QByteArray, token);
        QFETCH(QString, shown);
        server->enqueue(lookup);
        // An empty token marks a row whose lookup fails. The attempt ends there, so no second
        // reply is queued.
        if (!token.isEmpty())
            server->enqueue(token);
        app->typeInto(item("deviceIdField"), QStringLiteral("596 465 315"));
        app->click(item("connectButton"));
        QTRY_COMPARE(errorLine(), shown);
        QVERIFY(item("connectButton")->isEnabled());
        QCOMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        QCOMPARE(item("deviceIdField")->property("text").toString(), QStringLiteral("596 465 315"));
        // The factory adds a platform before it makes a session, so an empty list already means
        // that none was made.
        QVERIFY(platforms.empty() || !app->state()->session());
    }

    // A service that accepts and never answers: Connect fails after the deadline with a red
    // error line, and the button works again.
    void silentServiceFailsWithinDeadline_data()
    {
        QTest::addColumn<bool>("lookupAnswered");
        QTest::newRow("lookup silent") << false;
        QTest::newRow("connect token silent") << true;
    }

    void silentServiceFailsWithinDeadline()
    {
        QFETCH(bool, lookupAnswered);
        setTransferDeadline(std::chrono::milliseconds(400));
        // The deadline is a global setting. The guard restores it even when a failed check returns
        // early, so later tests do not run with 400 ms.
        auto restore = qScopeGuard([] { setTransferDeadline(std::chrono::seconds(15)); });
        if (lookupAnswered)
            server->enqueue(json(200, R"({"hostId":"h"})"));
        // Held back so long that the deadline comes first. With the lookup answered above it, this
        // is the reply to the token request, so each row stalls a different step.
        server->enqueue(CannedResponse{json(200, "{}"), 3600000});
        app->typeInto(item("deviceIdField"), QStringLiteral("596465315"));
        app->click(item("connectButton"));
        // Checked straight after the click: the button must be disabled before the first request
        // completes.
        QVERIFY(!item("connectButton")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(errorLine(), QStringLiteral("the service did not answer within 0.4 s"), 10000);
        QCOMPARE(item("errorLine")->property("color").value<QColor>().red() > 200, true);
        QVERIFY(item("connectButton")->isEnabled());
        QCOMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
    }

    void newAttemptClearsErrorAtOnce()
    {
        server->enqueue(json(404, R"({"error":"nope"})"));
        app->typeInto(item("deviceIdField"), QStringLiteral("596465315"));
        app->click(item("connectButton"));
        QTRY_COMPARE(errorLine(), QStringLiteral("nope"));
        // The delay keeps the second attempt running while the checks below look at the busy
        // state.
        server->enqueue(CannedResponse{json(404, R"({"error":"again"})"), 500});
        app->click(item("connectButton"));
        // No waiting here: the old error has to go within the click, not when the new answer
        // arrives.
        QVERIFY(!errorShown());
        QVERIFY(!item("connectButton")->isEnabled());
        QVERIFY(item("connectBusy"));
        QTRY_COMPARE(errorLine(), QStringLiteral("again"));
        QVERIFY(item("connectButton")->isEnabled());
    }

    // The Device ID field has the focus when the screen appears; Enter in either field does
    // what Connect does, but not while an attempt runs; Space flips the focused switch, which
    // shows a focus ring.
    void keyboardOnly()
    {
        QVERIFY(item("deviceIdField")->hasActiveFocus());
        // Eight digits, one short, so Return gives the error. The 5 typed afterwards completes
        // 596465315, which works only if the focus stayed in the field.
        for (char c : QByteArray("59646531"))
            QTest::keyClick(app->window(), c);
        app->key(Qt::Key_Return);
        QCOMPARE(errorLine(), QStringLiteral("Enter the 9-digit Device ID"));

        QTest::keyClick(app->window(), '5');
        app->key(Qt::Key_Tab);
        QQuickItem *toggle = item("unattendedSwitch");
        QVERIFY(toggle->hasActiveFocus());
        // The pointer is kept so that the same ring can be seen to vanish once the focus moves on.
        QQuickItem *ring = toggle->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        QVERIFY(ring && ring->isVisible());
        app->key(Qt::Key_Space);
        QTRY_VERIFY(item("unattendedPasswordField"));
        app->key(Qt::Key_Tab);
        QVERIFY(item("unattendedPasswordField")->hasActiveFocus());
        QVERIFY(!ring->isVisible());
        QTest::keyClick(app->window(), 'p');
        // The delay leaves time for the Return below to fall inside the running attempt.
        server->enqueue(CannedResponse{json(404, R"({"error":"nope"})"), 600});
        // The keypad's Enter is a different key code from Return, so both are tried.
        app->key(Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_VERIFY(item("connectBusy"));
        app->key(Qt::Key_Return); // the button is disabled: no second attempt
        QTRY_COMPARE(errorLine(), QStringLiteral("nope"));
        // One request in all: the refused lookup led to no token request, and the Return pressed
        // meanwhile sent nothing.
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests[0].body, QByteArray(R"({"displayId":"596465315"})"));

        server->enqueue(json(200, R"({"hostId":"h-1"})"));
        server->enqueue(json(200, tokenBody));
        // The focus is still in the password field, so this covers Return there, and the "p" typed
        // earlier goes with the new attempt.
        app->key(Qt::Key_Return);
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("sessionView"));
        QCOMPARE(app->state()->session()->unattendedPassword(), std::optional<QString>(QStringLiteral("p")));
    }

    void sessionMadeBeforeFailureIsDropped()
    {
        server->enqueue(json(200, R"({"hostId":"h-1"})"));
        server->enqueue(json(200, tokenBody));
        // This list element supplies only the log and the signaling; the WebRTC part is the local
        // factory. The session points at that factory, so it has to be gone before the function
        // ends.
        RefusingRendererFactory webrtc(&platforms.emplace_back().log);
        FakePlatform &made = platforms.back();
        QPointer<ViewerSession> created;
        ConnectScreenState::setSessionFactory([&](const QString &email) {
            // The QPointer watches the session without owning it and turns null on its release.
            created = new ViewerSession(email, SessionPlatform{&webrtc, &made.signaling});
            return created.data();
        });
        app->typeInto(item("deviceIdField"), QStringLiteral("596465315"));
        app->click(item("connectButton"));
        QTRY_VERIFY(errorShown());
        QCOMPARE(errorLine(), QStringLiteral("renderer refused"));
        QVERIFY(item("connectButton")->isEnabled());
        QVERIFY(!made.log.contains(QStringLiteral("webrtc.createPeerConnection"))); // never started
        QTRY_VERIFY(created.isNull()); // disposed and released
        QVERIFY(made.log.contains(QStringLiteral("renderer.dispose")));
        QVERIFY(!app->state()->session());
        // The factory set above refers to locals of this function, so it is replaced before they
        // go out of scope.
        useFakeSessions();
    }

    // A session that could not start, here on this machine, is not shown as a session: its
    // failure is the connect screen's error, and the session is released.
    void startFailureStaysOnConnectScreen_data()
    {
        // Each value names one step that the fake refuses, and the message is built from it:
        // "createOffer" must show "createOffer refused". "control" is the label of a data channel.
        QTest::addColumn<QString>("refused");
        QTest::newRow("peer connection") << "createPeerConnection";
        QTest::newRow("channel") << "control";
        QTest::newRow("offer") << "createOffer";
        QTest::newRow("local description") << "setLocalDescription";
    }

    void startFailureStaysOnConnectScreen()
    {
        QFETCH(QString, refused);
        server->enqueue(json(200, R"({"hostId":"h-1"})"));
        server->enqueue(json(200, tokenBody));
        QPointer<ViewerSession> created;
        ConnectScreenState::setSessionFactory([&](const QString &email) {
            // Set before the session is made, so the refusal is in place when the attempt reaches
            // that step.
            platforms.emplace_back().webrtc.refuse = {refused};
            created = new ViewerSession(email, platforms.back().platform());
            return created.data();
        });
        app->typeInto(item("deviceIdField"), QStringLiteral("596465315"));
        app->click(item("connectButton"));
        QTRY_VERIFY(errorShown());
        QCOMPARE(errorLine(), refused + QStringLiteral(" refused"));
        QCOMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        QVERIFY(item("connectButton")->isEnabled());
        QVERIFY(!app->state()->session());
        QTRY_VERIFY(created.isNull());
        // Connect was clicked once, so back() is this session's platform. The renderer had already
        // been set up when the start failed and must be disposed of too.
        QVERIFY(platforms.back().log.contains(QStringLiteral("renderer.dispose")));
        useFakeSessions();
    }
};

QTEST_MAIN(TestConnectScreen)
#include "test_connect_screen.moc"
