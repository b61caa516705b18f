// The whole path in the real window under X: sign in, connect to the dev host, see its
// desktop, drive it with real X input (pointer, keys, and the Super key through the native
// hook), request control, disconnect.

#include "gui/shell/app_state.h"
#include "gui/screens/session_view.h"
#include "e2e_fixture.h"
#include "input/native_key_hook.h"
#include "support/qml_app.h"

#include <QProcess>
#include <QQuickWindow>
#include <cmath>

using namespace kestrove;
using namespace kestrove::test;

namespace {

// Takes one session through its whole life in slots that build on each other: Qt Test runs them in
// declaration order, and later ones use the session, focus and host log that earlier ones leave,
// so they cannot be reordered or run alone. Input is checked by comparing the host's logged
// messages with expected JSON text. The picture is checked by grabbing the window and sampling
// points given as fractions of the video's rectangle, with a tolerance for each colour channel.
bool near(QColor c, int r, int g, int b, int tolerance = 30)
{
    return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance && std::abs(c.blue() - b) <= tolerance;
}

} // namespace

class TestE2eWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    // Holds on to the service it was built from, so it is declared after it and released before
    // it.
    std::unique_ptr<DevHostProcess> host;
    std::unique_ptr<QmlApp> app;
    QString shots;

    // Null when nothing by that name is shown; several checks below rely on that to prove an item
    // is gone.
    QQuickItem *item(const char *name) const { return app->find(QString::fromLatin1(name)); }
    void shot(const QString &name)
    {
        if (!shots.isEmpty())
            app->window()->grabWindow().save(shots + u'/' + name + QStringLiteral(".png"));
    }
    // The rectangle the video is drawn in, in window coordinates.
    QRectF contentRect() const
    {
        QQuickItem *video = item("videoOutput");
        // An empty rectangle stands for "no video yet"; its zero width fails the width test in
        // remotePictureIsShown before anything is divided by the height.
        return video ? video->mapRectToScene(video->property("contentRect").toRectF()) : QRectF();
    }
    // For instance, with the video at (0, 60) and 1200 by 675 in size, (0.5, 0.02) reads the pixel
    // near (600, 74).
    QColor pixelAt(double fx, double fy) const
    {
        const QRectF r = contentRect();
        // Grabs anew at each call, so a retrying check sees the current picture. Window
        // coordinates index the image directly, which assumes a device pixel ratio of 1.
        const QImage image = app->window()->grabWindow();
        return image.pixelColor(QPointF(r.x() + fx * r.width(), r.y() + fy * r.height()).toPoint());
    }
    // Pointer moves are kept in, so the size of this list can serve directly as the starting index
    // for a later mid().
    QStringList hostInput() const { return host->logTexts(QStringLiteral("input")); }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        // Needed for the super+e step in realPointerAndKeys, which is expected to arrive as a
        // combo rather than a key.
        installNativeKeyHook();
        shots = qEnvironmentVariable("KESTROVE_SCREENSHOTS");
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
        useLocalService(service->apiPort(), service->signalingPort());
        // No password option is given, and signInAndConnect enters just the device ID; approval is
        // set to take 300 ms.
        host = std::make_unique<DevHostProcess>(*service, QStringList{QStringLiteral("--approve-delay-ms"), QStringLiteral("300")});
        QVERIFY2(host->waitReady(), host->errors().constData());
        app = std::make_unique<QmlApp>();
        app->window()->setPosition(0, 0);
        app->window()->resize(1200, 760);
        app->window()->requestActivate();
        QTRY_VERIFY(app->window()->isActive());
    }

    void cleanupTestCase()
    {
        // Reverse order of creation, so the app closes while its host and service still exist.
        app.reset();
        host.reset();
        service.reset();
    }

    void signInAndConnect()
    {
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("loginScreen"));
        shot(QStringLiteral("1-sign-in"));
        app->typeInto(item("emailField"), QString::fromLatin1(DevService::demoEmail));
        app->typeInto(item("passwordField"), QString::fromLatin1(DevService::demoPassword));
        app->key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("connectScreen"), 15000);
        QCOMPARE(item("cardSubtitle")->property("text").toString(), QString::fromLatin1(DevService::demoEmail));
        // Typed with spaces between the groups; reaching the session screen shows that they do not
        // get in the way.
        app->typeInto(item("deviceIdField"), QStringLiteral("596 465 315"));
        shot(QStringLiteral("2-connect"));
        app->click(item("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("sessionView"), 15000);
        // Checked without retrying: the status must already be there when the session screen
        // appears.
        QVERIFY(item("remoteStatus")); // the status in the middle until video comes
        shot(QStringLiteral("3-session-before-video"));
    }

    void remotePictureIsShown()
    {
        ViewerSession *session = app->state()->session();
        QVERIFY(session);
        QTRY_VERIFY_WITH_TIMEOUT(session->hasVideo(), 30000);
        QTRY_VERIFY(item("videoOutput"));
        // The label reads "v0.4 · 1280×720", spelled as UTF-8 bytes. The literal is split before
        // 720 because a hex escape takes in all hex digits that follow, so \x97720 would be read
        // as one number.
        QTRY_COMPARE_WITH_TIMEOUT(item("frameSizeLabel")->property("text").toString(),
                                  QString::fromUtf8("v0.4 \xc2\xb7 1280\xc3\x97" "720"), 15000);
        // Letterboxed inside the area below the toolbar, aspect kept.
        QTRY_VERIFY2(contentRect().width() > 100 && std::abs(contentRect().width() / contentRect().height() - 1280.0 / 720.0) < 0.01,
                     qPrintable(QStringLiteral("content %1x%2").arg(contentRect().width()).arg(contentRect().height())));
        // The host's desktop once it let us in: its orange top band and its blue window.
        QTRY_VERIFY_WITH_TIMEOUT(near(pixelAt(0.5, 0.02), 230, 120, 30, 45), 15000);
        // No retry needed: the orange band has just shown that the host's desktop is on screen.
        QVERIFY(near(pixelAt(0.8, 0.5), 30, 90, 140, 45));
        QVERIFY(!item("remoteStatus"));
        // The next test's keys go to whichever item has the focus, so the remote screen must have
        // it by now.
        QTRY_VERIFY(item("remoteScreen")->hasActiveFocus());
        shot(QStringLiteral("4-session-video"));
    }

    void realPointerAndKeys()
    {
        QQuickItem *area = item("remoteScreen");
        const QRectF r = contentRect();
        // xdotool moves the pointer in screen coordinates, while the points below are in window
        // coordinates; at() adds this offset.
        const QPoint origin = app->window()->mapToGlobal(QPoint(0, 0));
        const QString wid = QString::number(app->window()->winId());
        QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid}));
        // Marks the end of the log so far, so that just the messages caused here are compared.
        const qsizetype before = hostInput().size();

        // A click at a quarter of the frame, then a right click at its centre, then the wheel.
        const QPoint quarter = (r.topLeft() + QPointF(r.width() / 4, r.height() / 4)).toPoint();
        const QPoint centre = r.center().toPoint();
        const QPointF areaOrigin = area->mapToScene(QPointF(0, 0));
        // Works from the point already rounded to whole pixels, so the quarter point may give
        // slightly more or less than 0.25. toFrac takes coordinates within the area, hence the
        // subtraction of its origin.
        auto frac = [&](QPoint p) {
            return SessionViewState::toFrac(QPointF(p) - areaOrigin, QSizeF(1280, 720), area->size()).value();
        };
        auto move = [&](QPoint p) {
            const QPointF f = frac(p);
            return QString::fromStdString(Json{{"t", "move"}, {"x", f.x()}, {"y", f.y()}}.dump());
        };
        auto at = [&](QPoint p) {
            return QStringList{QStringLiteral("mousemove"), QString::number(origin.x() + p.x()), QString::number(origin.y() + p.y())};
        };
        QVERIFY(xdotool(at(quarter)));
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QVERIFY(xdotool(at(centre)));
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("3")}));
        // X reports the wheel as buttons: 5 is one notch down, expected as dy -120, and 4 is one
        // notch up, expected as 120.
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("5")}));
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("4")}));
        QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("hi")}));
        // Modifiers are read from the keyboard's state when the key is handled, as a person
        // holds them: keep each one down until the key has been handled.
        auto chord = [&](const QString &modifier, const QString &key) {
            QVERIFY(xdotool({QStringLiteral("keydown"), modifier}));
            QVERIFY(xdotool({QStringLiteral("key"), key}));
            QTest::qWait(300);
            QVERIFY(xdotool({QStringLiteral("keyup"), modifier}));
        };
        chord(QStringLiteral("ctrl"), QStringLiteral("c"));
        chord(QStringLiteral("shift"), QStringLiteral("Left"));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("super+e")}));

        // Both positions are listed twice: one move for the pointer's arrival and another ahead of
        // the button press. The wheel and the keys add no moves, which makes 15 messages in all.
        const QStringList expected{
            move(quarter), move(quarter), "{\"t\":\"down\",\"btn\":\"left\"}", "{\"t\":\"up\",\"btn\":\"left\"}",
            move(centre), move(centre), "{\"t\":\"down\",\"btn\":\"right\"}", "{\"t\":\"up\",\"btn\":\"right\"}",
            "{\"t\":\"scroll\",\"dy\":-120}", "{\"t\":\"scroll\",\"dy\":120}",
            "{\"t\":\"type\",\"text\":\"h\"}", "{\"t\":\"type\",\"text\":\"i\"}",
            "{\"t\":\"key\",\"key\":\"c\",\"mods\":[\"ctrl\"]}", "{\"t\":\"key\",\"key\":\"ArrowLeft\",\"mods\":[\"shift\"]}",
            "{\"t\":\"combo\",\"name\":\"wine\"}"};
        QTest::qWait(1000); // nothing more comes: a pointer at rest sends no moves
        // The count is settled first, then the contents are compared, so a mismatch below is about
        // content or order and not a late message.
        QTRY_COMPARE_WITH_TIMEOUT(hostInput().mid(before).size(), expected.size(), 10000);
        QCOMPARE(hostInput().mid(before), expected);
    }

    void requestControlReachesHost()
    {
        app->click(item("requestControlButton"));
        // Control requests are logged under "control", apart from the input messages.
        QTRY_VERIFY_WITH_TIMEOUT(host->logTexts(QStringLiteral("control")).contains(QStringLiteral("{\"type\":\"control-request\"}")), 10000);
        // The request has to be granted before the next click, as the combination is sent with
        // control held.
        QTRY_VERIFY_WITH_TIMEOUT(app->state()->session()->hasControl(), 10000);
        app->click(item("ctrlAltDelButton"));
        QTRY_COMPARE_WITH_TIMEOUT(hostInput().last(), QStringLiteral("{\"t\":\"combo\",\"name\":\"cad\"}"), 10000);
    }

    void disconnectReturnsAFreshConnectScreen()
    {
        // A QPointer turns null when its object is deleted, which lets the last check see that the
        // session was destroyed and not merely hidden.
        QPointer<ViewerSession> session = app->state()->session();
        app->click(item("disconnectButton"));
        // The state changes within the click itself, so this does not retry; the screen on display
        // follows later and is waited for.
        QCOMPARE(app->state()->screen(), KestroveViewerAppState::ConnectScreen); // at once
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        // An empty ID field, no error and no password field show that nothing of the ended session
        // is carried over.
        QCOMPARE(item("deviceIdField")->property("text").toString(), QString());
        QVERIFY(!item("errorLine"));
        QVERIFY(!item("unattendedPasswordField"));
        shot(QStringLiteral("5-after-disconnect"));
        // The stop must be the newest line in the host's log. value() falls back to "" for lines
        // without a type, so those simply do not match.
        QTRY_VERIFY_WITH_TIMEOUT(!host->logLines().empty() && host->logLines().back().value("type", "") == "session-stop", 10000);
        QTRY_VERIFY_WITH_TIMEOUT(session.isNull(), 10000);
    }
};

QTEST_MAIN(TestE2eWindow)
#include "test_e2e_window.moc"
