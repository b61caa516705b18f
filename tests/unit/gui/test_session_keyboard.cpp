// The session screen without a mouse, through the real QML: the viewer's own chords, the
// toolbar reached and walked by keyboard, and keys that never reach the host.

#include "gui/shell/app_state.h"
#include "gui/screens/session_view.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/qml_app.h"
#include "support/recording_https_server.h"
#include "support/test_env.h"

#include <QClipboard>
#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

namespace {
constexpr auto chord = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
}

class TestSessionKeyboard : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingHttpsServer> server;
    std::unique_ptr<FakePlatform> fake;
    std::unique_ptr<QmlApp> app;

    QQuickItem *item(const char *name) const { return app->find(QString::fromLatin1(name)); }
    QStringList sentInput() const
    {
        QStringList out;
        if (FakeDataChannel *input = fake->channel(QStringLiteral("input")))
            for (const auto &m : input->sent)
                out << QString::fromUtf8(m);
        return out;
    }
    bool ringShown(const char *button) const
    {
        QQuickItem *b = item(button);
        if (!b)
            return false;
        for (QQuickItem *ring : b->findChildren<QQuickItem *>(QStringLiteral("focusRing")))
            if (ring->isVisible())
                return true;
        return false;
    }
    QQuickItem *focused() const { return app->window()->activeFocusItem(); }

    // Signed in, with a session on fake layers shown; `withVideo` lets its picture arrive.
    void openSession(bool withVideo)
    {
        app = std::make_unique<QmlApp>();
        app->window()->requestActivate();
        QTRY_VERIFY(app->window()->isActive());
        server->enqueue(RecordingHttpsServer::response(200, {{"Content-Type", "application/json"}, {"Set-Cookie", "ks_session=c1"}}, "{}"));
        await(app->state()->api()->login(QStringLiteral("a"), QStringLiteral("b")));
        app->state()->onSignedIn();
        auto *session = new ViewerSession(QString(), fake->platform());
        await(session->initRenderer());
        await(session->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), std::nullopt));
        fake->channel(QStringLiteral("input"))->setState(DataChannelState::Open);
        app->state()->onConnected(session);
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("sessionView"));
        if (withVideo) {
            fake->pc()->remoteTrack(QStringLiteral("video"), {QStringLiteral("s")});
            QTRY_VERIFY(item("remoteScreen"));
            QTRY_VERIFY(item("remoteScreen")->hasActiveFocus());
        }
    }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        SessionViewState::setModifierSource([] { return Qt::KeyboardModifiers(); });
        // The pointer rests off the window: its hover would send moves of its own.
        QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    }

    void init()
    {
        server = std::make_unique<RecordingHttpsServer>();
        useLocalService(server->port(), 1);
        fake = std::make_unique<FakePlatform>();
    }

    void cleanup()
    {
        app.reset();
        fake.reset();
    }

    // Chord to the toolbar, Tab and Shift+Tab walk its buttons in a ring, Enter and Space press
    // the focused one, Escape returns to the remote screen; only the pressed button's message
    // and the key typed on the remote screen reach the host.
    void toolbarByKeyboard()
    {
        // Nothing to paste and no picture to copy: those two buttons are disabled, left out of the ring.
        QGuiApplication::clipboard()->clear();
        openSession(true);
        app->key(Qt::Key_A);
        QTRY_COMPARE(sentInput(), QStringList{R"({"t":"type","text":"a"})"});

        app->key(Qt::Key_T, chord);
        QVERIFY(item("requestControlButton")->hasActiveFocus());
        QVERIFY(ringShown("requestControlButton"));
        app->key(Qt::Key_Tab);
        QVERIFY(item("ctrlAltDelButton")->hasActiveFocus());
        QVERIFY(ringShown("ctrlAltDelButton"));
        QVERIFY(!ringShown("requestControlButton"));
        for (const char *next : {"sendKeysButton", "keysButton", "scaleButton", "statsButton",
                                 "fullScreenButton", "disconnectButton", "requestControlButton"}) {
            app->key(Qt::Key_Tab);
            QVERIFY2(item(next)->hasActiveFocus(), next);
            QVERIFY2(ringShown(next), next);
        }
        for (const char *previous : {"disconnectButton", "fullScreenButton", "statsButton", "scaleButton", "keysButton",
                                     "sendKeysButton", "ctrlAltDelButton"}) {
            app->key(Qt::Key_Backtab, Qt::ShiftModifier);
            QVERIFY2(item(previous)->hasActiveFocus(), previous);
        }
        app->key(Qt::Key_Return);
        app->key(Qt::Key_Space);
        const QString cad = R"({"t":"combo","name":"cad"})";
        QTRY_COMPARE(sentInput(), (QStringList{R"({"t":"type","text":"a"})", cad, cad}));

        app->key(Qt::Key_Escape);
        QVERIFY(item("remoteScreen")->hasActiveFocus());
        QVERIFY(item("remoteFocusRing"));
        app->key(Qt::Key_B);
        QTRY_COMPARE(sentInput().size(), 4);
        QCOMPARE(sentInput().last(), QStringLiteral(R"({"t":"type","text":"b"})"));
        QCOMPARE(app->currentScreen(), QStringLiteral("sessionView"));
    }

    // The disconnect chord, from the remote screen and from the toolbar, before and after the
    // picture: the connect screen returns, and the host heard no key of it.
    void disconnectChord_data()
    {
        QTest::addColumn<bool>("withVideo");
        QTest::addColumn<bool>("fromToolbar");
        QTest::newRow("remote screen") << true << false;
        QTest::newRow("toolbar") << true << true;
        QTest::newRow("before the picture") << false << false;
        QTest::newRow("toolbar before the picture") << false << true;
    }

    void disconnectChord()
    {
        QFETCH(bool, withVideo);
        QFETCH(bool, fromToolbar);
        openSession(withVideo);
        if (fromToolbar) {
            app->key(Qt::Key_T, chord);
            QVERIFY(item("requestControlButton")->hasActiveFocus());
            if (!withVideo) {
                app->key(Qt::Key_Escape);
                QVERIFY(!item("requestControlButton")->hasActiveFocus());
                app->key(Qt::Key_T, chord);
            }
        }
        const qsizetype before = fake->log.size();
        app->key(Qt::Key_Q, chord);
        QCOMPARE(app->state()->screen(), KestroveViewerAppState::ConnectScreen);
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        QTRY_VERIFY(fake->logSince(before).contains(QStringLiteral(R"(ws.send {"type":"session-stop"})")));
        for (const QString &entry : fake->logSince(before))
            QVERIFY2(!entry.startsWith(QLatin1String("input.send")), qPrintable(entry));
        QVERIFY(sentInput().isEmpty());
    }
};

QTEST_MAIN(TestSessionKeyboard)
#include "test_session_keyboard.moc"
