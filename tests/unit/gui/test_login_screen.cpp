/*
 * Drives the login screen through the real QML by typing, clicking and pressing keys, then reads
 * the outcome from named items in the scene. Requests go either to a development service that
 * knows a demo account or to a recorder that plays queued replies and keeps the request bodies.
 * Google sign-in runs the real flow against a scripted browser player. The service address and the
 * flow factory are global settings, so a test sets them before it builds its app, and they are set
 * anew around each test. Waiting checks poll for results that arrive later, while plain checks
 * right after an action demand an immediate effect.
 */
#include "gui/shell/app_state.h"
#include "gui/screens/login_screen.h"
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

// A 401 whose JSON body carries the text under "error"; the screen is expected to show that text
// as its error line.
QByteArray errorReply(const QByteArray &text)
{
    return RecordingHttpsServer::response(401, {{"Content-Type", "application/json"}},
                                          QByteArray::fromStdString(Json{{"error", text.toStdString()}}.dump()));
}

// A missing item gives a marker text instead of a crash, so a polling comparison can start before
// the error line exists.
QString text(QQuickItem *item) { return item ? item->property("text").toString() : QStringLiteral("<missing>"); }
// A missing item counts as disabled. expectBusy needs this for the Cancel button, which may not
// exist outside a browser sign-in.
bool enabled(QQuickItem *item) { return item && item->isEnabled(); }

} // namespace

class TestLoginScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    // Made only by tests that need canned replies or the exact request body; cleanup drops it.
    std::unique_ptr<RecordingHttpsServer> recorder;

    void useDevService() { useLocalService(service->apiPort(), service->signalingPort()); }
    void useRecorder()
    {
        recorder = std::make_unique<RecordingHttpsServer>();
        useLocalService(recorder->port(), 1);
    }
    // Each sign-in gets a new flow, but all of them share this player, so the test can count the
    // openings over several runs and still ask for the port after a flow has ended. The limit is
    // how long a flow waits for the browser.
    static void useBrowser(std::shared_ptr<BrowserPlayer> player, std::chrono::milliseconds limit = 20s)
    {
        LoginScreenState::setFlowFactory([player, limit] { return std::make_unique<GoogleLoginFlow>(player, limit); });
    }
    // `google`: the indicator turns in the Google button, with the browser line and Cancel,
    // rather than in the Sign in button.
    static void expectBusy(QmlApp &app, bool busy, bool google = false)
    {
        // The checks don't wait, so call this only once the state is due. With busy and google
        // both true, both sign-in buttons are disabled, the Google label gives way to its
        // indicator, the Sign in label stays, and the wait line and Cancel appear. A failed check
        // returns from this helper only, and the calling test runs on, already marked as failed.
        QCOMPARE(enabled(app.find("googleButton")), !busy);
        QCOMPARE(enabled(app.find("signInButton")), !busy);
        QCOMPARE(app.find("signInBusy") != nullptr, busy && !google);
        QCOMPARE(app.find("signInLabel") != nullptr, !busy || google);
        QCOMPARE(app.find("googleBusy") != nullptr, busy && google);
        QCOMPARE(app.find("googleLabel") != nullptr, !(busy && google));
        QCOMPARE(app.find("browserWaitLine") != nullptr, busy && google);
        QCOMPARE(enabled(app.find("cancelGoogleButton")), busy && google);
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
        // A failure here makes Qt Test skip all the tests, which need the service.
        QVERIFY(service->ok());
    }

    // Runs before every test and every data row, so a test that used the recorder doesn't leave
    // its address to the next one.
    void init() { useDevService(); }
    void cleanup()
    {
        // The factory is static and its lambda holds the test's player. Replacing it releases that
        // player and keeps it out of the next test.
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
        // The lines below dereference both pointers, so a missing field has to stop the test here.
        QVERIFY(email && password);
        QCOMPARE(email->property("label").toString(), QStringLiteral("Email"));
        QCOMPARE(password->property("label").toString(), QStringLiteral("Password"));
        QCOMPARE(password->property("passwordCharacter").toString(), QStringLiteral("\u2022"));
        QVERIFY(email->property("inputMethodHints").toInt() & Qt::ImhEmailCharactersOnly);
        QCOMPARE(QAccessible::queryAccessibleInterface(email)->text(QAccessible::Name), QStringLiteral("Email"));
        QCOMPARE(QAccessible::queryAccessibleInterface(password)->text(QAccessible::Name), QStringLiteral("Password"));
        QVERIFY(QAccessible::queryAccessibleInterface(password)->state().passwordEdit);
        // The first field takes the focus; there is no error line yet.
        QVERIFY(email->hasActiveFocus());
        QVERIFY(!password->hasActiveFocus());
        QVERIFY(!app.find("errorLine"));
        expectBusy(app, false);
        // Everything in the column above the button, in order.
        QVERIFY(app.find("googleButton")->y() < app.find("orSeparator")->y());
        QVERIFY(app.find("orSeparator")->y() < email->y());
        QVERIFY(email->y() < password->y());
        QVERIFY(password->y() < app.find("signInButton")->y());

        // The spaces around the address must be trimmed for the sign-in to succeed, and the next
        // screen's subtitle shows the address without them.
        app.typeInto(email, QStringLiteral("  ") + DevService::demoEmail + QStringLiteral(" "));
        app.typeInto(password, DevService::demoPassword);
        // One bullet is expected for each byte of the demo password, which matches the characters
        // only while that password is plain ASCII.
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
        // Empty fields are sent as well: the answer is the service's own, not a check made by the
        // screen.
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
        // A failed sign-in keeps what was typed, so the user can correct it.
        QCOMPARE(text(app.find("emailField")), email);
        QCOMPARE(text(app.find("passwordField")), password);
        QCOMPARE(app.currentScreen(), QStringLiteral("loginScreen"));
    }

    // Enter in either field signs in, again while busy; the keyboard alone gets there from
    // the first focused field.
    void enterKeys()
    {
        useRecorder();
        // The delays grow so that the three answers end in the order they were queued, with time
        // between them to observe the first.
        recorder->enqueue(CannedResponse{errorReply("first"), 400});
        recorder->enqueue(CannedResponse{errorReply("second"), 800});
        recorder->enqueue(CannedResponse{errorReply("third"), 1200});
        QmlApp app;
        // Typed into the window without a click, so the text lands in the email field only if that
        // field took the focus at the start.
        for (char c : QByteArray("a@b.c"))
            QTest::keyClick(app.window(), c);
        app.key(Qt::Key_Tab);
        QVERIFY(app.find("passwordField")->hasActiveFocus());
        QTest::keyClick(app.window(), 'p');
        QTest::keyClick(app.window(), 'w');
        app.key(Qt::Key_Return);
        expectBusy(app, true);
        // The buttons are disabled now, but Enter in a field still sends another request.
        app.key(Qt::Key_Return);
        app.key(Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(app.find("emailField")->hasActiveFocus());
        // The keypad's Enter is a different key code from Return, and both have to submit.
        app.key(Qt::Key_Enter, Qt::KeypadModifier);
        // Three requests show that no press was dropped or merged while an earlier one was under
        // way.
        QTRY_COMPARE(recorder->requests.size(), 3);
        for (const auto &r : recorder->requests)
            QCOMPARE(r.body, QByteArray(R"({"email":"a@b.c","password":"pw"})"));
        // The first to end enables the buttons; the error line shows the last failure.
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("first"));
        expectBusy(app, false);
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("third"));
        expectBusy(app, false);
    }

    // Enter and Space press a focused button, which shows a focus ring; the keyboard user
    // who started the browser sign-in is moved to Cancel, and back to the Google button after.
    void buttonsByKeyboard()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        useBrowser(player);
        QmlApp app;
        QQuickItem *google = app.find("googleButton");
        // Looks through all descendants and asks for real visibility, as a ring can exist in the
        // scene while hidden.
        auto ringShown = [](QQuickItem *button) {
            for (QQuickItem *ring : button->findChildren<QQuickItem *>(QStringLiteral("focusRing")))
                if (ring->isVisible())
                    return true;
            return false;
        };
        QVERIFY(!ringShown(google));
        // The email field has the focus at the start, and the Google button comes just before it
        // in the tab order.
        app.key(Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(google->hasActiveFocus());
        QVERIFY(ringShown(google));
        app.key(Qt::Key_Return);
        expectBusy(app, true, true);
        // Cancel exists only during a browser sign-in, so its presence is tested before its focus.
        QTRY_VERIFY(app.find("cancelGoogleButton") && app.find("cancelGoogleButton")->hasActiveFocus());
        QVERIFY(ringShown(app.find("cancelGoogleButton")));
        app.key(Qt::Key_Space);
        QTRY_VERIFY(!app.find("browserWaitLine"));
        expectBusy(app, false);
        QVERIFY(!app.find("errorLine"));
        // The player still knows the port of the last run. A refused connection shows that the
        // cancelled flow has stopped listening.
        QVERIFY(loopbackPortRefuses(player->port()));
        QTRY_VERIFY(google->hasActiveFocus());

        // Space on the Google button, Enter on Sign in (an empty sign-in: the service's answer).
        app.key(Qt::Key_Space);
        expectBusy(app, true, true);
        QTRY_VERIFY(app.find("cancelGoogleButton")->hasActiveFocus());
        app.key(Qt::Key_Return);
        QTRY_VERIFY(google->hasActiveFocus());
        // Two openings: the second press started a flow of its own instead of reusing the
        // cancelled one.
        QCOMPARE(player->opened.size(), 2);
        QQuickItem *signIn = app.find("signInButton");
        // The reason makes this count as focus gained by keyboard, the case in which the ring is
        // expected.
        signIn->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(ringShown(signIn));
        app.key(Qt::Key_Return);
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("Invalid email or password"));

        // Once the user has moved on from Cancel, the end of a sign-in leaves the focus alone.
        google->forceActiveFocus(Qt::TabFocusReason);
        app.key(Qt::Key_Return);
        QTRY_VERIFY(app.find("cancelGoogleButton") && app.find("cancelGoogleButton")->hasActiveFocus());
        app.key(Qt::Key_Tab);
        QQuickItem *email = app.find("emailField");
        QVERIFY(email->hasActiveFocus());
        app.key(Qt::Key_Return); // an email sign-in that fails while the browser is awaited
        // The failed email sign-in enables the buttons again although the browser flow has not
        // ended.
        QTRY_VERIFY(enabled(google));
        QVERIFY(email->hasActiveFocus());
        // Calling the method directly ends the flow without a click or a key press that could move
        // the focus under test.
        QMetaObject::invokeMethod(app.find("loginScreen")->findChild<LoginScreenState *>(), "cancelGoogle");
        QTRY_VERIFY(!app.find("browserWaitLine"));
        QVERIFY(email->hasActiveFocus());
    }

    void newAttemptClearsTheErrorAtOnce()
    {
        useRecorder();
        recorder->enqueue(errorReply("no"));
        // The delay keeps the second attempt pending long enough to see the screen without an
        // error line.
        recorder->enqueue(CannedResponse{errorReply("still no"), 1000});
        QmlApp app;
        app.click(app.find("signInButton"));
        QTRY_COMPARE(text(app.find("errorLine")), QStringLiteral("no"));
        app.click(app.find("signInButton"));
        // Checked without polling: the old error has to be gone as soon as the click has been
        // handled.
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
        // No-break space, em space and BOM in front, then ideographic space, line separator and
        // next-line control behind: trimming has to cover more than ASCII.
        QTest::newRow("Unicode white space and BOM")
            << QString::fromUtf8("\u00A0\u2003\uFEFFada@example.com\u3000\u2028\u0085") << "x" << "ada@example.com";
        QTest::newRow("inner space kept") << " a b@c " << "" << "a b@c";
        // U+200B lacks the Unicode White_Space property, so it is sent as part of the address.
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
        // Works on the state object without a screen, so the strings reach it exactly as in the
        // table and no text field can alter them. The API is declared first and so outlives the
        // state that points to it.
        KestroveApi api;
        LoginScreenState state;
        state.setApi(&api);
        await(state.submitAsync(email, password));
        QCOMPARE(recorder->requests.size(), 1);
        const Json expected = {{"email", sent.toStdString()}, {"password", password.toStdString()}};
        // Compares the whole body byte for byte, so an extra field would fail too.
        QCOMPARE(recorder->requests[0].body, QByteArray::fromStdString(expected.dump()));
    }

    void googleSignIn()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::Browse);
        useBrowser(player);
        QmlApp app;
        app.click(app.find("googleButton"));
        // A complete browser run can take longer than the default five seconds of QTRY_COMPARE;
        // this matches the flow's own limit of 20 s.
        QTRY_COMPARE_WITH_TIMEOUT(app.currentScreen(), QStringLiteral("connectScreen"), 20000);
        QCOMPARE(text(app.find("cardSubtitle")), QString(DevService::demoEmail));
        QCOMPARE(player->opened.size(), 1);
        QVERIFY(loopbackPortRefuses(player->port()));
    }

    // While the browser is awaited: the indicator in the Google button, the line, and Cancel,
    // which ends the run at once with its port closed and no error.
    void browserWaitAndCancel()
    {
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        // The limit is far longer than the test should take, so it is Cancel that ends the flow,
        // not a timeout.
        useBrowser(player, 60s);
        QmlApp app;
        app.click(app.find("googleButton"));
        expectBusy(app, true, true);
        // The port is zero until the player has been asked to open the page, and the connection
        // checks below need the real one.
        QTRY_VERIFY(player->port() != 0);
        QCOMPARE(text(app.find("browserWaitLine")), QStringLiteral("Finish signing in in your browser\u2026"));
        QCOMPARE(text(app.find("cancelGoogleButton")), QStringLiteral("Cancel"));
        // The two items may have different parents, so the line's position is mapped into the
        // button's coordinates before the comparison.
        QVERIFY(app.find("googleButton")->y() < app.find("browserWaitLine")->mapToItem(app.find("googleButton")->parentItem(), QPointF()).y());
        // Shows that the port was open before Cancel; otherwise the refusal checked afterwards
        // would prove nothing.
        QVERIFY(!loopbackPortRefuses(player->port()));
        app.click(app.find("cancelGoogleButton"));
        QTRY_VERIFY(!app.find("browserWaitLine"));
        expectBusy(app, false);
        QVERIFY(!app.find("errorLine"));
        QVERIFY(loopbackPortRefuses(player->port()));
        QCOMPARE(app.currentScreen(), QStringLiteral("loginScreen"));
    }

    void googleSignInFails_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        // The mode travels as an int, so the enum needs no metatype, and the test casts it back.
        QTest::newRow("no browser") << int(BrowserPlayer::Refuse) << "could not open the browser for sign-in";
        QTest::newRow("no answer in time") << int(BrowserPlayer::OpenOnly) << GoogleLoginFlow::timeoutText();
    }

    void googleSignInFails()
    {
        QFETCH(int, mode);
        QFETCH(QString, error);
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::Mode(mode));
        // Holds back the player's answer, so that a refusal can't end the flow before the busy
        // check below.
        player->answerDelayMs = 100;
        // Short enough for the timeout row to end quickly, yet longer than the player's delay of
        // 100 ms, so the refusal row fails for its own reason.
        useBrowser(player, 500ms);
        QmlApp app;
        app.click(app.find("googleButton"));
        expectBusy(app, true, true);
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
        // The limit has to outlast the email sign-in and the check that the port is still open,
        // then run out within the final wait of 5 s.
        useBrowser(player, 1500ms);
        QmlApp app;
        app.click(app.find("googleButton"));
        expectBusy(app, true, true);
        app.typeInto(app.find("emailField"), DevService::demoEmail);
        app.typeInto(app.find("passwordField"), DevService::demoPassword);
        // Enter submits here because the Sign in button is disabled while the browser is awaited.
        app.key(Qt::Key_Return);
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        // Leaving the screen doesn't cancel the flow, which goes on listening until its limit.
        QVERIFY(!loopbackPortRefuses(player->port()));
        QTRY_VERIFY_WITH_TIMEOUT(loopbackPortRefuses(player->port()), 5000);
        // The late timeout must change neither the screen nor the signed-in account.
        QCOMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        QCOMPARE(app.state()->api()->accountEmail(), std::optional<QString>(DevService::demoEmail));
    }
};

QTEST_MAIN(TestLoginScreen)
#include "test_login_screen.moc"
