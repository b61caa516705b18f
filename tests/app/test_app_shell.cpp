/*
 * Starts the QML application against a local recording HTTPS server and checks which screen it
 * shows as the application state changes. Each test gets a fresh server from init, which also
 * points the service address at it before a QmlApp is built. Signing in means a canned reply, a
 * login through the API and then a call to the state, in that order. Screen changes that need the
 * event loop are polled for, while the state itself is often checked directly.
 */
#include "app_state.h"
#include "support/await.h"
#include "support/qml_app.h"
#include "support/recording_https_server.h"
#include "support/test_env.h"

#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

class TestAppShell : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingHttpsServer> server;

    // The reply must be queued before the login asks for it. Its cookie is what lets onSignedIn
    // leave the login screen, and its body decides whether an email is known.
    void signIn(QmlApp &app, const QByteArray &body)
    {
        server->enqueue(RecordingHttpsServer::response(
            200, {{"Content-Type", "application/json"}, {"Set-Cookie", "ks_session=c1; Path=/"}}, body));
        await(app.state()->api()->login(QStringLiteral("a"), QStringLiteral("b")));
        app.state()->onSignedIn();
    }

private slots:
    void initTestCase() { prepareUiForTests(); }

    void init()
    {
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
        // A reply that names no email still signs in; the card then has no subtitle.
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
        QQuickItem *sub = app.find(QStringLiteral("cardSubtitle"));
        if (subtitle.isEmpty()) {
            // The subtitle item must be absent, not merely empty.
            QVERIFY(!sub);
        } else {
            QVERIFY(sub);
            QCOMPARE(sub->property("text").toString(), subtitle);
        }
    }

    void cardWidth_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("cardWidth");
        // The card takes the window's width up to a limit of 380: 1000 gives 380, while 300 gives
        // 300.
        QTest::newRow("wide window") << 1000 << 380;
        QTest::newRow("exactly 380") << 380 << 380;
        QTest::newRow("narrow window") << 300 << 300;
    }

    void cardWidth()
    {
        QFETCH(int, windowWidth);
        QFETCH(int, cardWidth);
        QmlApp app;
        app.window()->resize(windowWidth, 600);
        QTRY_COMPARE(app.window()->width(), windowWidth);
        QQuickItem *title = app.find(QStringLiteral("cardTitle"));
        QVERIFY(title);
        QTRY_COMPARE(qRound(title->width()), cardWidth);
        // The middle of the title must lie at the middle of the window: x = 500 for a width of
        // 1000, and 150 for 300.
        QTRY_COMPARE(qRound(title->mapToScene(QPointF(title->width() / 2, 0)).x()), windowWidth / 2);
        QCOMPARE(title->property("font").value<QFont>().pixelSize(), 24);
        QVERIFY(title->property("font").value<QFont>().bold());
    }

    void sessionThenDisconnect()
    {
        QmlApp app;
        signIn(app, R"({"email":"ada@example.com"})");
        auto *state = app.state();
        // QPointer turns null when the object is deleted, so the release can be observed without
        // touching a dead session.
        QPointer<ViewerSession> session = new ViewerSession(QStringLiteral("ada@example.com"));
        state->onConnected(session);
        QCOMPARE(state->session(), session.data());
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("sessionView"));

        // The connect screen returns at once; the session is released afterwards, once.
        auto first = state->onDisconnect();
        // No event loop has run since onDisconnect was called, so these two checks cover what it
        // does before it first suspends.
        QCOMPARE(state->session(), nullptr);
        QCOMPARE(state->screen(), KestroveViewerAppState::ConnectScreen);
        auto second = state->onDisconnect(); // finds no session: completes at once
        QVERIFY(second.isReady());
        // Awaiting the first task lets the release of the session go ahead.
        await(std::move(first));
        QTRY_VERIFY(session.isNull());
        QTRY_COMPARE(app.currentScreen(), QStringLiteral("connectScreen"));
        await(std::move(second));
    }
};

QTEST_MAIN(TestAppShell)
#include "test_app_shell.moc"
