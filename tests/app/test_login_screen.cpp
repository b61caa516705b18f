/*
 * Tests the sign-in screen by typing, clicking and pressing keys in the real QML interface, for
 * both email sign-in and the Google flow in a browser. One DevService serves the whole run; tests
 * that need chosen or delayed replies switch to a recording server before they send anything. The
 * browser is replaced by a BrowserPlayer handed in through a flow factory. That factory and the
 * service address outlive a single test, so init and cleanup put them back each time.
 */
#include "app_state.h"
#include "login_screen.h"
#include "service/google_login.h"
#include "support/await.h"
#include "support/browser_player.h"
#include "support/qml_app.h"
#include "support/recording_https_server.h"
#include "support/test_env.h"

#include <QAccessible>
#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;
using namespace std::chrono_literals;

namespace {

// Builds the refusal a service would send: status 401 with a JSON body whose "error" text is what
// the error line is expected to show.
QByteArray errorReply(const QByteArray &text)
{
    return RecordingHttpsServer::response(401, {{"Content-Type", "application/json"}},
                                          QByteArray::fromStdString(Json{{"error", text.toStdString()}}.dump()));
}

// A missing item yields a visible marker, so a comparison fails with a readable message instead of
// dereferencing null.
QString text(QQuickItem *item) { return item ? item->property("text").toString() : QStringLiteral("<missing>"); }
// Null counts as not enabled, so requiring an enabled item also proves that it exists.
bool enabled(QQuickItem *item) { return item && item->isEnabled(); }

} // namespace

class TestLoginScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    // Set only in tests that call useRecorder, and released again by cleanup.
    std::unique_ptr<RecordingHttpsServer> recorder;

    void useDevService() { useLocalService(service->apiPort(), service->signalingPort()); }
    // Redirects the current test away from the shared DevService; init points the next test back
    // to it.
    void useRecorder()
    {
        recorder = std::make_unique<RecordingHttpsServer>();
        useLocalService(recorder->port(), 1);
    }
    // The factory keeps a shared reference to the player, so the test can still ask it about
    // opened URLs and its port after the flow has ended. The limit is how long the flow waits for
    // the browser's answer.
    static void useBrowser(std::shared_ptr<BrowserPlayer> player, std::chrono::milliseconds limit = 20s)
    {
        LoginScreenState::setFlowFactory([player, limit] { return std::make_unique<GoogleLoginFlow>(player, limit); });
    }
    // Checks the whole busy state together: both buttons follow it, and exactly one of the busy
    // indicator and the button label exists. A failed check returns from this helper only; the
    // calling test goes on but is still recorded as failed.
    static void expectBusy(QmlApp &app, bool busy)
    {
        QCOMPARE(enabled(app.find("googleButton")), !busy);
        QCOMPARE(enabled(app.find("signInButton")), !busy);
        QCOMPARE(app.find("signInBusy") != nullptr, busy);
        QCOMPARE(app.find("signInLabel") != nullptr, !busy);
        // The fields stay editable.
        QVERIFY(enabled(app.find("emailField")));
        QVERIFY(enabled(app.find("passwordField")));
    }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        // As with a screen reader running: fields are found by their accessible names.
        QAccessible::setActive(true);
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
    }

    void init() { useDevService(); }
    void cleanup()
    {
        // The factory is static, so without this the next test would inherit this test's player
        // and its possibly very short limit.
        LoginScreenState::setFlowFactory([] { return std::make_unique<GoogleLoginFlow>(); });
        recorder.reset();
    }

    void firstLookAndEmailSignIn()
    {
        QmlApp app;
        QCOMPARE(app.currentScreen(), QStringLiteral("loginScreen"));
        QCOMPARE(text(app.find("cardTitle")), QStringLiteral("Sign in to Kestrove"));
        QVERIFY(!app.find("cardSubtitle"));
        QCOMPARE(text(app.find("googleButton")), QStringLiteral("Continue with Google"));
        QCOMPARE(text(app.find("orLabel")), QStringLiteral("or"));
        QQuickItem *email = app.find("emailField");
        QQuickItem *password = app.find("passwordField");
        QVERIFY(email && password);
        QCOMPARE(email->property("label").toString(), QStringLiteral("Email"));
        QCOMPARE(password->property("label").toString(), QStringLiteral("Password"));
        QCOMPARE(password->property("passwordCharacter").toString(), QStringLiteral("\u2022"));
        // The hints are a set of flags, so one bit is tested rather than the whole value.
        QVERIFY(email->property("inputMethodHints").toInt() & Qt::ImhEmailCharactersOnly);
        QCOMPARE(QAccessible::queryAccessibleInterface(email)->text(QAccessible::Name), QStringLiteral("Email"));
        QCOMPARE(QAccessible::queryAccessibleInterface(password)->text(QAccessible::Name), QStringLiteral("Password"));
        QVERIFY(QAccessible::queryAccessibleInterface(password)->state().passwordEdit);
        // Nothing takes the focus by itself, and there is no error line yet.
        QVERIFY(!email->hasActiveFocus());
        QVERIFY(!password->hasActiveFocus());
        QVERIFY(!app.find("errorLine"));
        // The idle state is checked before anything is typed: both buttons are usable even while
        // the fields are empty.
        expectBusy(app, false);
        // Everything in the column above the button, in order.
        QVERIFY(app.find("googleButton")->y() < app.find("orSeparator")->y());
        QVERIFY(app.find("orSeparator")->y() < email->y());
        QVERIFY(email->y() < password->y());
        QVERIFY(password->y() < app.find("signInButton")->y());

        // The spaces around the address must be dropped before it is sent; the subtitle checked
        // below shows the bare address.
        app.typeInto(email, QStringLiteral("  ") + DevService::demoEmail + QStringLiteral(" "));
        app.typeInto(password, DevService::demoPassword);
        // The field shows one bullet for each character of the password.
        QCOMPARE(password->property("displayText").toString(), QString(qsizetype(strlen(DevService::demoPassword)), u'\u2022'));
        app.click(app.find("signInButton"));
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        QCOMPARE(text(app.find("cardSubtitle")), QString(DevService::demoEmail));
    }

    void serviceErrorIsShown_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::newRow("wrong password") << DevService::demoEmail << "not-it";
        // Empty fields are not held back by the form; they go to the service and earn the same
        // message as a wrong password.
        QTest::newRow("empty fields") << "" << "";
    }

    void serviceErrorIsShown()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QmlApp app;
        app.typeInto(app.find("emailField"), email);
        app.typeInto(app.find("passwordField"), password);
        app.click(app.find("signInButton"));
        QTRY_VERIFY(app.find("errorLine"));
        QQuickItem *error = app.find("errorLine");
        QCOMPARE(text(error), QStringLiteral("Invalid email or password"));
        QCOMPARE(error->property("color").value<QColor>(), QColor(QStringLiteral("#FF6B6B")));
        QCOMPARE(error->property("font").value<QFont>().pixelSize(), 13);
        QVERIFY(error->y() > app.find("passwordField")->y());
        QVERIFY(error->y() < app.find("signInButton")->y());
        expectBusy(app, false);
        // A failed attempt leaves both fields as they were typed, so the user can correct them.
        QCOMPARE(text(app.find("emailField")), email);
        QCOMPARE(text(app.find("passwordField")), password);
        QCOMPARE(app.currentScreen(), QStringLiteral("loginScreen"));
    }

    // Enter in Email does nothing; Enter in Password signs in, again while busy.
    void enterKeys()
    {
        useRecorder();
        // The second reply is held back longer than the first, so the state between the two
        // failures can be observed.
        recorder->enqueue(CannedResponse{errorReply("first"), 400});
        recorder->enqueue(CannedResponse{errorReply("second"), 800});
        QmlApp app;
        app.typeInto(app.find("emailField"), QStringLiteral("a@b.c"));
        app.key(Qt::Key_Return);
        // There is no event to wait for when nothing should happen, so a fixed pause gives an
        // unwanted request time to show up.
        QTest::qWait(200);
        QCOMPARE(recorder->requests.size(), 0);
        QVERIFY(!app.find("signInBusy"));

        app.typeInto(app.find("passwordField"), QStringLiteral("pw"));
        app.key(Qt::Key_Return);
        expectBusy(app, true);
        // The button is disabled by now, but Enter in the password field still submits, which
        // makes the second request.
        app.key(Qt::Key_Return);
        QTRY_COMPARE(recorder->requests.size(), 2);
        for (const auto &r : recorder->requests)
            QCOMPARE(r.body, QByteArray(R"({"email":"a@b.c","password":"pw"})"));
        // The first to end enables the buttons; the error line shows the last failure.
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("first"));
        expectBusy(app, false);
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("second"));
        expectBusy(app, false);
    }

    void newAttemptClearsTheErrorAtOnce()
    {
        useRecorder();
        recorder->enqueue(errorReply("no"));
        // This reply comes late, so the cleared error line and the busy state can be seen before
        // it arrives.
        recorder->enqueue(CannedResponse{errorReply("still no"), 1000});
        QmlApp app;
        app.click(app.find("signInButton"));
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("no"));
        app.click(app.find("signInButton"));
        // Checked straight after the click without polling: the old error must go when the attempt
        // starts, not when it ends.
        QVERIFY(!app.find("errorLine"));
        expectBusy(app, true);
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("still no"));
        expectBusy(app, false);
        QCOMPARE(recorder->requests.size(), 2);
    }

    void emailIsTrimmedPasswordIsNot_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("sent");
        QTest::newRow("spaces") << "  ada@example.com " << " pass word " << "ada@example.com";
        QTest::newRow("tabs and line ends") << "\t\nada@example.com\r\n" << "\t" << "ada@example.com";
        // U+FEFF and U+0085 are stripped along with the Unicode spaces, whereas U+200B in a later
        // row has to survive.
        QTest::newRow("Unicode white space and BOM")
            << QString::fromUtf8("\u00A0\u2003\uFEFFada@example.com\u3000\u2028\u0085") << "x" << "ada@example.com";
        QTest::newRow("inner space kept") << " a b@c " << "" << "a b@c";
        QTest::newRow("zero-width space is not white space") << QString::fromUtf8("\u200Ba@b") << "" << QString::fromUtf8("\u200Ba@b");
        QTest::newRow("empty") << "" << "" << "";
    }

    void emailIsTrimmedPasswordIsNot()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, sent);
        useRecorder();
        recorder->enqueue(errorReply("x"));
        // The state object is driven directly, without QML, so the strings reach it exactly as the
        // row gives them. The API object is declared first and therefore outlives the state that
        // points to it.
        KestroveApi api;
        LoginScreenState state;
        state.setApi(&api);
        await(state.submitAsync(email, password));
        QCOMPARE(recorder->requests.size(), 1);
        // Dumping the expected object escapes characters such as a tab in the password, so the
        // bodies can be compared byte for byte.
        const Json expected = {{"email", sent.toStdString()}, {"password", password.toStdString()}};
        QCOMPARE(recorder->requests[0].body, QByteArray::fromStdString(expected.dump()));
    }

    void googleSignIn()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::Browse);
        useBrowser(player);
        QmlApp app;
        app.click(app.find("googleButton"));
        // The whole browser round trip gets 20 seconds instead of the 5 that QTRY_COMPARE allows.
        QTRY_COMPARE_WITH_TIMEOUT(app.currentScreen(), QStringLiteral("connectScreen"), 20000);
        QCOMPARE(text(app.find("cardSubtitle")), QString(DevService::demoEmail));
        QCOMPARE(player->opened.size(), 1);
        // The flow listens on a loopback port for the browser's answer, and that port must be
        // closed once sign-in is complete.
        QVERIFY(loopbackPortRefuses(player->port()));
    }

    void googleSignInFails_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("no browser") << int(BrowserPlayer::Refuse) << "could not open the browser for sign-in";
        // The page is opened but nothing comes back, so this row ends through the flow's time
        // limit.
        QTest::newRow("no answer in time") << int(BrowserPlayer::OpenOnly) << GoogleLoginFlow::timeoutText();
    }

    void googleSignInFails()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::Mode(mode));
        // Delaying the player's answer leaves time to see the busy state after the click, even in
        // the row where the browser is refused.
        player->answerDelayMs = 100;
        useBrowser(player, 500ms);
        QmlApp app;
        app.click(app.find("googleButton"));
        expectBusy(app, true);
        QTRY_COMPARE(text(app.find("errorLine")), error);
        expectBusy(app, false);
        QCOMPARE(app.currentScreen(), QStringLiteral("loginScreen"));
        QVERIFY(loopbackPortRefuses(player->port()));
    }

    // An email sign-in while the browser flow waits: the screen ends, the flow runs out later
    // with nobody to tell, and its port is closed.
    void screenEndsWhileTheBrowserFlowWaits()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        // The limit has to outlast the email sign-in, because the port is expected to be open
        // still when the connect screen appears. It is also short enough to run out within the 5
        // seconds allowed below.
        useBrowser(player, 1500ms);
        QmlApp app;
        app.click(app.find("googleButton"));
        expectBusy(app, true);
        app.typeInto(app.find("emailField"), DevService::demoEmail);
        app.typeInto(app.find("passwordField"), DevService::demoPassword);
        // Typing left the focus in the password field, where Enter submits although the browser
        // flow has disabled the button.
        app.key(Qt::Key_Return);
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        QVERIFY(!loopbackPortRefuses(player->port()));
        QTRY_VERIFY_WITH_TIMEOUT(loopbackPortRefuses(player->port()), 5000);
        // The flow's late failure must change neither the screen nor the account that signed in
        // meanwhile.
        QCOMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        QCOMPARE(app.state()->api()->accountEmail(), std::optional<QString>(DevService::demoEmail));
    }
};

QTEST_MAIN(TestLoginScreen)
#include "test_login_screen.moc"
