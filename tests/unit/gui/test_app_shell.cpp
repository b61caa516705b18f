/*
 * Runs the application window against a local HTTPS server and checks which screen it shows as the
 * state moves from login to connect to session and back. Each test builds its own QmlApp after
 * init() has set up a fresh server, and signIn() passes the login screen with a login call
 * answered by a queued reply. Replies are queued before the action that makes the request. The
 * helpers at the top measure geometry and colour for the minimum-size test, which takes one window
 * through all three screens.
 */
#include "gui/shell/app_state.h"
#include "gui/screens/login_screen.h"
#include "service/google_login.h"
#include "support/await.h"
#include "support/browser_player.h"
#include "support/fake_platform.h"
#include "support/qml_app.h"
#include "support/recording_https_server.h"
#include "support/test_env.h"

#include <QtTest>
#include <cmath>

using namespace kestrove;
using namespace kestrove::test;

namespace {

// Every control and text on screen that does not lie wholly inside the window, or a button
// squeezed below its own width: what would be cut.
QStringList cutItems(QQuickItem *item, const QRectF &window)
{
    QStringList cut;
    // Prunes the whole subtree. A child's own opacity() stays 1 under a transparent parent, so
    // testing each item by itself would report things nobody sees.
    if (!item->isVisible() || item->opacity() == 0)
        return cut;
    // inherits() compares class names along the meta-object chain, so types derived in QML match
    // too. Other items, such as layouts, are walked but not judged themselves.
    const bool control = item->inherits("QQuickControl") || item->inherits("QQuickText");
    if (control && item->width() > 0 && item->height() > 0) {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const QString name = QStringLiteral("%1 %2 at %3,%4 %5x%6")
                                 .arg(QString::fromLatin1(item->metaObject()->className()), item->objectName())
                                 .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        // Half a pixel of slack absorbs fractional layout positions: in a window 400 wide, a right
        // edge at 400.4 passes and one at 400.6 is reported.
        if (!window.adjusted(-0.5, -0.5, 0.5, 0.5).contains(r))
            cut << name;
        else if (item->inherits("QQuickAbstractButton") && item->width() + 0.5 < item->implicitWidth())
            cut << name + QStringLiteral(" (squeezed)");
    }
    // Children are visited even when their parent was reported, so one cut button can be listed
    // together with its label.
    for (QQuickItem *child : item->childItems())
        cut << cutItems(child, window);
    return cut;
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. Black
// gives 0 and white 1; alpha is ignored.
double luminance(QColor c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1; white on black gives 1.05 / 0.05 = 21.
double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

class TestAppShell : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingHttpsServer> server;

    // The body decides whether an email is known afterwards. The cookie is what lets onSignedIn()
    // leave the login screen; without one it changes nothing, as windowAndFirstScreen() checks.
    void signIn(QmlApp &app, const QByteArray &body)
    {
        server->enqueue(RecordingHttpsServer::response(
            200, {{"Content-Type", "application/json"}, {"Set-Cookie", "ks_session=c1; Path=/"}}, body));
        await(app.state()->api()->login(QStringLiteral("a"), QStringLiteral("b")));
        // The login went straight to the API and not through the login screen, so the state has to
        // be told by hand.
        app.state()->onSignedIn();
    }

private slots:
    void initTestCase() { prepareUiForTests(); }

    void init()
    {
        // A new server per test leaves no queued replies behind. It must exist before the next
        // line, which needs its port.
        server = std::make_unique<RecordingHttpsServer>();
        useLocalService(server->port(), 1);
    }

    void windowAndFirstScreen()
    {
        QmlApp app;
        QVERIFY(app.window());
        QCOMPARE(app.window()->title(), QStringLiteral("Kestrove Viewer"));
        QCOMPARE(app.window()->color(), QColor(QStringLiteral("#0B0E14")));
        QCOMPARE(app.currentScreen(), QStringLiteral("loginScreen"));
        QCOMPARE(app.state()->screen(), KestroveViewerAppState::LoginScreen);
        // Choosing again without a cookie changes nothing.
        app.state()->onSignedIn();
        QCOMPARE(app.currentScreen(), QStringLiteral("loginScreen"));
    }

    void signedInShowsConnectScreenWithEmail_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("subtitle"); // empty: none shown
        QTest::newRow("email") << QByteArray(R"({"email":"ada@example.com"})") << "ada@example.com";
        QTest::newRow("no email") << QByteArray(R"({"ok":true})") << "";
    }

    void signedInShowsConnectScreenWithEmail()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, subtitle);
        QmlApp app;
        signIn(app, body);
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        QCOMPARE(app.find(QStringLiteral("cardTitle"))->property("text").toString(), QStringLiteral("Connect to a machine"));
        // An absent item is found as null, so the row without an email demands that there is no
        // subtitle at all, not merely a blank one.
        QQuickItem *sub = app.find(QStringLiteral("cardSubtitle"));
        if (subtitle.isEmpty()) {
            QVERIFY(!sub);
        } else {
            QVERIFY(sub);
            QCOMPARE(sub->property("text").toString(), subtitle);
        }
    }

    // The card is as wide as the window up to 380: 1000 gives 380, while 300 gives 300.
    void cardWidth_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("cardWidth");
        QTest::newRow("wide window") << 1000 << 380;
        QTest::newRow("exactly 380") << 380 << 380;
        QTest::newRow("narrow window") << 300 << 300;
    }

    void cardWidth()
    {
        QFETCH(int, windowWidth);
        QFETCH(int, cardWidth);
        QmlApp app;
        // Two of the rows are narrower than the minimum width that minimumSizeCutsNothing()
        // requires, so this relies on a resize from code not being held to that minimum.
        app.window()->resize(windowWidth, 600);
        QTRY_COMPARE(app.window()->width(), windowWidth);
        QQuickItem *title = app.find(QStringLiteral("cardTitle"));
        QVERIFY(title);
        // The title spans the card, so its width and centre stand for the card's: in the 1000
        // window the centre must lie at 500.
        QTRY_COMPARE(qRound(title->width()), cardWidth);
        QTRY_COMPARE(qRound(title->mapToScene(QPointF(title->width() / 2, 0)).x()), windowWidth / 2);
        QCOMPARE(title->property("font").value<QFont>().pixelSize(), 24);
        QVERIFY(title->property("font").value<QFont>().bold());
    }

    // At the window's minimum size every screen, in its tallest state, is shown whole.
    void minimumSizeCutsNothing()
    {
        QmlApp app;
        const QSize min = app.window()->minimumSize();
        // An unset minimum is 0 by 0, and the resize below would then test nothing useful.
        QVERIFY2(min.width() >= 400 && min.height() >= 300, "a minimum size is set");
        app.window()->resize(min);
        QTRY_COMPARE(app.window()->size(), min);
        const QRectF window(QPointF(0, 0), QSizeF(min));
        // QVERIFY2 returns from the lambda only, so a cut screen is recorded as a failure and the
        // later screens are still visited.
        auto check = [&](const char *what) {
            QTest::qWait(50); // layouts settle
            const QStringList cut = cutItems(app.window()->contentItem(), window);
            QVERIFY2(cut.isEmpty(), qPrintable(QString::fromLatin1(what) + QStringLiteral(": ") + cut.join(QStringLiteral("; "))));
        };

        // Sign-in: the browser awaited, and an email sign-in failed meanwhile.
        auto player = std::make_shared<BrowserPlayer>(BrowserPlayer::OpenOnly);
        // The flow factory is static and would outlast this window, so the default one is put back
        // after the sign-in check.
        LoginScreenState::setFlowFactory([player] { return std::make_unique<GoogleLoginFlow>(player, std::chrono::seconds(60)); });
        server->enqueue(RecordingHttpsServer::response(401, {{"Content-Type", "application/json"}},
                                                       R"({"error":"Invalid email or password: the account is locked for a while"})"));
        app.click(app.find(QStringLiteral("googleButton")));
        QTRY_VERIFY(app.find(QStringLiteral("browserWaitLine")));
        app.find(QStringLiteral("passwordField"))->forceActiveFocus();
        app.key(Qt::Key_Return);
        QTRY_VERIFY(app.find(QStringLiteral("errorLine")));
        // The failed email sign-in must not have removed the browser line: only both lines
        // together make the screen its tallest.
        QVERIFY(app.find(QStringLiteral("browserWaitLine")));
        check("sign-in");
        // The method is looked up by name at run time, so a rename has to be carried over here by
        // hand.
        QMetaObject::invokeMethod(app.find(QStringLiteral("loginScreen"))->findChild<LoginScreenState *>(), "cancelGoogle");
        LoginScreenState::setFlowFactory([] { return std::make_unique<GoogleLoginFlow>(); });

        // Connect: an email under the title, the password field, an error line.
        signIn(app, R"({"email":"a.very.long.address.of.someone@subdomain.example.com"})");
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        app.click(app.find(QStringLiteral("unattendedSwitch")));
        QTRY_VERIFY(app.find(QStringLiteral("unattendedPasswordField")));
        // The Device ID is still empty, so the error appears without a request and no reply is
        // queued.
        app.click(app.find(QStringLiteral("connectButton")));
        QTRY_VERIFY(app.find(QStringLiteral("errorLine")));
        check("connect");

        // Session: the toolbar with its three buttons.
        FakePlatform fake;
        auto *session = new ViewerSession(QString(), fake.platform());
        await(session->initRenderer());
        await(session->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), std::nullopt));
        app.state()->onConnected(session);
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("sessionView"));
        check("session");

        // The frame-size label is readable on the toolbar (at least 4.5:1).
        const QColor label = app.find(QStringLiteral("frameSizeLabel"))->property("color").value<QColor>();
        const QColor band = app.find(QStringLiteral("toolbar"))->property("color").value<QColor>();
        QVERIFY2(contrast(label, band) >= 4.5, qPrintable(QString::number(contrast(label, band))));
        // `fake` is declared after `app` and is destroyed before it, so the session has to be
        // ended here, while its platform still exists.
        await(app.state()->onDisconnect());
    }

    void sessionThenDisconnect()
    {
        QmlApp app;
        signIn(app, R"({"email":"ada@example.com"})");
        auto *state = app.state();
        // A QPointer turns null when the object is deleted, which is how the release is observed
        // below.
        QPointer<ViewerSession> session = new ViewerSession(QStringLiteral("ada@example.com"));
        state->onConnected(session);
        QCOMPARE(state->session(), session.data());
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("sessionView"));

        // The connect screen returns at once; the session is released afterwards, once.
        auto first = state->onDisconnect();
        // No event loop has run since the call, so the session must be detached and the screen
        // chosen before the task first suspends. The QML side may follow later, hence the retrying
        // check further down.
        QCOMPARE(state->session(), nullptr);
        QCOMPARE(state->screen(), KestroveViewerAppState::ConnectScreen);
        auto second = state->onDisconnect(); // finds no session: completes at once
        QVERIFY(second.isReady());
        await(std::move(first));
        QTRY_VERIFY(session.isNull());
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        await(std::move(second));
    }
};

QTEST_MAIN(TestAppShell)
#include "test_app_shell.moc"
