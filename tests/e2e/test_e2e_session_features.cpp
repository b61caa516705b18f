// The session screen's own features in the real window against the dev service and dev host:
// where access stands, the window title, full screen, the keyboard grab toggle, statistics,
// one-to-one pixels, the hint when the machine does not answer, and a lost connection with
// Reconnect and Back.

#include "gui/shell/app_state.h"
#include "e2e_fixture.h"
#include "input/native_key_hook.h"
#include "gui/screens/session_stats.h"
#include "gui/screens/session_view.h"
#include "support/qml_app.h"

#include <QAccessible>
#include <QProcess>
#include <QQuickWindow>
#include <csignal>

using namespace kestrove;
using namespace kestrove::test;

namespace {

QString accessibleName(QQuickItem *item)
{
    QAccessibleInterface *a = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return a ? a->text(QAccessible::Name) : QString();
}

// The title as the window manager shows it (the window's _NET_WM_NAME), not as QML holds it.
QString shownTitle(QWindow *window)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()),
                                          QStringLiteral("_NET_WM_NAME")});
    if (!xprop.waitForFinished(5000))
        return QStringLiteral("(xprop failed)");
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    const qsizetype first = out.indexOf(u'"');
    return first < 0 ? out : out.mid(first + 1, out.lastIndexOf(u'"') - first - 1);
}

} // namespace

class TestE2eSessionFeatures : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    std::unique_ptr<DevHostProcess> host;
    std::unique_ptr<QmlApp> app;
    QString shots;

    QQuickItem *item(const char *name) const { return app->find(QString::fromLatin1(name)); }
    void shot(const QString &name)
    {
        if (!shots.isEmpty())
            app->window()->grabWindow().save(shots + u'/' + name + QStringLiteral(".png"));
    }
    QString badge() const
    {
        QQuickItem *b = item("accessBadge");
        return b ? b->property("text").toString() : QString();
    }
    // The toolbar's top, or nothing while it is hidden.
    std::optional<qreal> toolbarY() const
    {
        QQuickItem *t = item("toolbar");
        return t ? std::optional<qreal>(t->y()) : std::nullopt;
    }
    QObject *viewState() const { return app->window()->findChild<SessionViewState *>(); }
    QStringList hostInput() const { return host->logTexts(QStringLiteral("input")); }

    void startHost(const QStringList &args)
    {
        host.reset();
        host = std::make_unique<DevHostProcess>(*service, args);
        QVERIFY2(host->waitReady(), host->errors().constData());
    }

    void connectTo(bool unattended, const QString &password)
    {
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("connectScreen"), 15000);
        app->typeInto(item("deviceIdField"), QStringLiteral("596465315"));
        if (unattended) {
            app->click(item("unattendedSwitch"));
            QTRY_VERIFY(item("unattendedPasswordField"));
            app->typeInto(item("unattendedPasswordField"), password);
        }
        app->click(item("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("sessionView"), 15000);
    }

    void disconnect()
    {
        app->click(item("disconnectButton"));
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
    }

    void waitForPicture()
    {
        QTRY_VERIFY_WITH_TIMEOUT(app->state()->session() && app->state()->session()->renderer()->frameSize().width() > 0, 30000);
    }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        QAccessible::setActive(true);
        installNativeKeyHook();
        shots = qEnvironmentVariable("KESTROVE_SCREENSHOTS");
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
        useLocalService(service->apiPort(), service->signalingPort());
        app = std::make_unique<QmlApp>();
        app->window()->setPosition(0, 0);
        app->window()->resize(1200, 760);
        app->window()->requestActivate();
        QTRY_VERIFY(app->window()->isActive());
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("loginScreen"));
        app->typeInto(item("emailField"), QString::fromLatin1(DevService::demoEmail));
        app->typeInto(item("passwordField"), QString::fromLatin1(DevService::demoPassword));
        app->key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("connectScreen"), 15000);
    }

    void cleanupTestCase()
    {
        app.reset();
        host.reset();
        service.reset();
    }

    // The access shown follows the host's answers and stays while the status moves on.
    void accessState_data()
    {
        QTest::addColumn<QStringList>("hostArgs");
        QTest::addColumn<bool>("unattended");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("seen"); // in order; the last one stays
        QTest::addColumn<bool>("requestControl");
        QTest::newRow("wrong password") << QStringList{"--password", "s3cret"} << true << "nope"
                                        << QStringList{"Wrong password"} << false;
        QTest::newRow("right password") << QStringList{"--password", "s3cret"} << true << "s3cret"
                                        << QStringList{"In control"} << false;
        QTest::newRow("approval, then control")
            << QStringList{"--approve-delay-ms", "1500"} << false << QString()
            << QStringList{"Waiting for approval", "View only", "In control"} << true;
        QTest::newRow("unattended refused")
            << QStringList{"--no-unattended", "--approve-delay-ms", "1500"} << true << "s3cret"
            << QStringList{QString::fromUtf8("Unattended refused \u2014 waiting for approval"), "View only"} << false;
        QTest::newRow("denied") << QStringList{"--approve", "deny", "--approve-delay-ms", "1500"} << false << QString()
                                << QStringList{"Waiting for approval", "Access denied"} << false;
    }

    void accessState()
    {
        QFETCH(QStringList, hostArgs);
        QFETCH(bool, unattended);
        QFETCH(QString, password);
        QFETCH(QStringList, seen);
        QFETCH(bool, requestControl);
        startHost(hostArgs);
        connectTo(unattended, password);
        QCOMPARE(app->window()->title(), QString::fromUtf8("Kestrove Viewer \u2014 596 465 315"));
        QTRY_COMPARE(shownTitle(app->window()), QString::fromUtf8("Kestrove Viewer \u2014 596 465 315"));
        for (const QString &text : seen) {
            if (text == u"In control" && requestControl)
                app->click(item("requestControlButton"));
            QTRY_COMPARE_WITH_TIMEOUT(badge(), text, 20000);
            QCOMPARE(accessibleName(item("accessBadge")), QStringLiteral("Access: ") + text);
        }
        // The status has moved on (to "connected" once the picture came); the access stays.
        waitForPicture();
        QTRY_COMPARE_WITH_TIMEOUT(app->state()->session()->status(), QStringLiteral("connected"), 10000);
        QTest::qWait(1000);
        QCOMPARE(badge(), seen.last());
        shot(QStringLiteral("access-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u','));
        disconnect();
        QCOMPARE(app->window()->title(), QStringLiteral("Kestrove Viewer"));
        QTRY_COMPARE(shownTitle(app->window()), QStringLiteral("Kestrove Viewer"));
    }

    // F11, the keys toggle and the statistics chord act in the viewer; none reaches the host.
    void chordsStayLocal()
    {
        startHost({"--password", "s3cret"});
        connectTo(true, QStringLiteral("s3cret"));
        waitForPicture();
        QTRY_COMPARE_WITH_TIMEOUT(badge(), QStringLiteral("In control"), 10000);
        QTRY_VERIFY(item("remoteScreen") && item("remoteScreen")->hasActiveFocus());
        const QString wid = QString::number(app->window()->winId());
        QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid}));
        QTest::qWait(500);
        const qsizetype before = hostInput().size();
        QObject *state = viewState();
        QVERIFY(state);
        QCOMPARE(state->property("keysCaptured").toBool(), true);
        QVERIFY(item("keysButton")->property("checked").toBool());

        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+z")}));
        QTRY_COMPARE(state->property("keysCaptured").toBool(), false);
        QVERIFY(!item("keysButton")->property("checked").toBool());
        shot(QStringLiteral("keys-released"));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+z")}));
        QTRY_COMPARE(state->property("keysCaptured").toBool(), true);

        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+s")}));
        QTRY_VERIFY(item("statsOverlay"));
        QVERIFY(item("statsButton")->property("checked").toBool());
        auto *stats = app->window()->findChild<SessionStats *>();
        QVERIFY(stats);
        QTRY_VERIFY_WITH_TIMEOUT(stats->decodedFps() > 5 && stats->shownFps() > 5, 5000);
        QCOMPARE(stats->codec(), QStringLiteral("VP8"));
        QCOMPARE(stats->resolution(), QSize(1280, 720));
        QVERIFY(stats->bitrateKbps() > 0);
        QVERIFY(stats->lines().join(u'\n').contains(QStringLiteral("VP8")));
        shot(QStringLiteral("statistics"));

        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("F11")}));
        QTRY_COMPARE(app->window()->visibility(), QWindow::FullScreen);
        QTRY_VERIFY(!toolbarY());
        shot(QStringLiteral("fullscreen"));
        // The pointer at the top edge brings the toolbar back; leaving it hides it again.
        QTest::mouseMove(app->window(), QPoint(app->window()->width() / 2, 0));
        QTRY_COMPARE(toolbarY(), std::optional<qreal>(0));
        shot(QStringLiteral("fullscreen-toolbar"));
        QTest::mouseMove(app->window(), QPoint(app->window()->width() / 2, app->window()->height() / 2));
        QTRY_VERIFY(!toolbarY());
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("F11")}));
        QTRY_VERIFY(app->window()->visibility() != QWindow::FullScreen);
        QTRY_COMPARE(toolbarY(), std::optional<qreal>(0));

        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+s")}));
        QTRY_VERIFY(!item("statsOverlay"));
        QVERIFY(!app->window()->findChild<SessionStats *>()); // nothing measures while hidden
        QTest::qWait(500);
        // Only the pointer may have moved meanwhile: no key of these chords went to the host.
        for (const QString &m : hostInput().mid(before))
            QVERIFY2(m.startsWith(QLatin1String("{\"t\":\"move\"")), qPrintable(m));
        disconnect();
    }

    // One video pixel per screen pixel: the 1280x720 picture is wider than the 1200 px window,
    // scrolls, and the pointer lands on the video pixel under it.
    void oneToOne()
    {
        startHost({"--password", "s3cret"});
        connectTo(true, QStringLiteral("s3cret"));
        waitForPicture();
        QTRY_COMPARE_WITH_TIMEOUT(badge(), QStringLiteral("In control"), 10000);
        app->click(item("scaleButton"));
        QTRY_VERIFY(item("scaleButton")->property("checked").toBool());
        QQuickItem *video = item("videoOutput");
        QTRY_COMPARE(video->size(), QSizeF(1280, 720));
        QTRY_VERIFY(item("horizontalScrollBar"));
        QQuickItem *viewport = item("viewport");
        viewport->setProperty("contentX", 80); // scrolled to the right edge
        QTest::qWait(300);
        const qsizetype before = hostInput().size();
        // Window x 600 is video x 680 once scrolled; the area starts below the toolbar.
        const QPointF at = viewport->mapToScene(QPointF(600, 360));
        QTest::mouseClick(app->window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
        const QString move = QString::fromStdString(Json{{"t", "move"}, {"x", 680.0 / 1280}, {"y", 360.0 / 720}}.dump());
        QTRY_VERIFY_WITH_TIMEOUT(hostInput().mid(before).contains(move), 5000);
        shot(QStringLiteral("one-to-one"));
        app->click(item("scaleButton"));
        QTRY_VERIFY(!item("horizontalScrollBar"));
        disconnect();
    }

    // No picture 15 s after Connect: a hint, with Disconnect at hand; the status is untouched.
    void noAnswerHint()
    {
        host.reset(); // the device is known, its host agent is not running
        connectTo(false, QString());
        QQuickItem *view = item("sessionView");
        QCOMPARE(view->property("noAnswerDelay").toInt(), 15000);
        view->setProperty("noAnswerDelay", 1500);
        const QString status = app->state()->session()->status();
        QTRY_VERIFY_WITH_TIMEOUT(item("noAnswerHint"), 5000);
        QVERIFY(item("noAnswerText")->property("text").toString().contains(QLatin1String("host agent may be offline")));
        QCOMPARE(app->state()->session()->status(), status);
        shot(QStringLiteral("no-answer"));
        app->click(item("noAnswerDisconnectButton"));
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
    }

    // The host goes away under a shown picture: the picture dims under "Connection lost";
    // Reconnect, once the host is back, starts a new session to the same machine with the
    // same access; Back returns to the connect screen.
    void lostConnection()
    {
        startHost({"--password", "s3cret"});
        connectTo(true, QStringLiteral("s3cret"));
        waitForPicture();
        QTRY_COMPARE_WITH_TIMEOUT(badge(), QStringLiteral("In control"), 10000);
        QPointer<ViewerSession> first = app->state()->session();
        ::kill(pid_t(host->pid()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(item("lostOverlay"), 60000);
        QCOMPARE(first->status(), QStringLiteral("connection failed"));
        QCOMPARE(item("lostText")->property("text").toString(), QString::fromUtf8("The connection to 596 465 315 was lost."));
        QTRY_VERIFY(item("reconnectButton")->hasActiveFocus());
        shot(QStringLiteral("lost"));

        // The host is still away: the new session shows no picture and, in time, the hint,
        // which offers Reconnect again.
        app->click(item("reconnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(app->state()->session() != first.data(), 20000);
        QVERIFY(!item("lostOverlay"));
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 10000); // the old session was released
        QPointer<ViewerSession> second = app->state()->session();
        item("sessionView")->setProperty("noAnswerDelay", 1000);
        QTRY_VERIFY_WITH_TIMEOUT(item("noAnswerHint"), 5000);

        startHost({"--password", "s3cret"});
        app->click(item("noAnswerReconnectButton"));
        QTRY_VERIFY_WITH_TIMEOUT(app->state()->session() != second.data(), 20000);
        QVERIFY(!item("lostOverlay"));
        QCOMPARE(app->state()->session()->deviceId(), QStringLiteral("596465315"));
        QCOMPARE(app->state()->session()->startMode(), QStringLiteral("unattended"));
        waitForPicture();
        QTRY_COMPARE_WITH_TIMEOUT(badge(), QStringLiteral("In control"), 10000); // the same password
        QCOMPARE(app->window()->title(), QString::fromUtf8("Kestrove Viewer \u2014 596 465 315"));
        QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 10000);
        shot(QStringLiteral("reconnected"));

        // Lost again; Back leaves it.
        ::kill(pid_t(host->pid()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(item("lostOverlay"), 60000);
        app->click(item("backButton"));
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        host.reset();
    }
};

QTEST_MAIN(TestE2eSessionFeatures)
#include "test_e2e_session_features.moc"
