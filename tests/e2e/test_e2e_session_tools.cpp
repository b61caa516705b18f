// The session toolbar's tools in the real window against the dev host: the clipboard's text
// typed as input messages (and stopped part way), the send-keys menu, and the remote picture
// copied to the clipboard.

#include "gui/shell/app_state.h"
#include "e2e_fixture.h"
#include "gui/screens/session_tools.h"
#include "support/qml_app.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickWindow>
#include <cmath>

using namespace kestrove;
using namespace kestrove::test;

namespace {

// Checks the toolbar of one connected session against two outcomes: the messages the host logged
// under "input" and what is on the clipboard. The service, host and app are started once in
// initTestCase and shared, and Qt Test runs the slots in declaration order, so
// disconnectStopsTyping, which ends the session, has to stay last. Tests that send input note the
// length of the host's log first and compare what follows it. Both tests that stop a long paste go
// through typeLongAndStop, then check the host's log themselves.
bool near(QColor c, int r, int g, int b, int tolerance = 40)
{
    return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance && std::abs(c.blue() - b) <= tolerance;
}

// Expected messages are compared with the host's log as whole strings, so field order and spacing
// count too: "q" gives {"t":"type","text":"q"}.
QString typeMessage(const QString &c) { return QString::fromStdString(Json{{"t", "type"}, {"text", c.toStdString()}}.dump()); }
// The empty "mods" array is part of the compared text: it stands for a key with no modifier held.
QString keyMessage(const char *key) { return QString::fromStdString(Json{{"t", "key"}, {"key", key}, {"mods", Json::array()}}.dump()); }

} // namespace

class TestE2eSessionTools : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    // Built from *service and declared after it, so members destroyed in reverse order also let go
    // of the host first.
    std::unique_ptr<DevHostProcess> host;
    std::unique_ptr<QmlApp> app;
    // Folder for screenshots, from KESTROVE_SCREENSHOTS; while it is empty, shot() does nothing.
    QString shots;

    // Looked up afresh at each call, since items come and go with screens and popups. The tests
    // read null as "not shown".
    QQuickItem *item(const char *name) const { return app->find(QString::fromLatin1(name)); }
    // Null once the session's screen is gone, so code that runs after a disconnect tests the
    // result before using it.
    SessionTools *tools() const { return app->window()->findChild<SessionTools *>(); }
    void shot(const QString &name)
    {
        if (!shots.isEmpty())
            app->window()->grabWindow().save(shots + u'/' + name + QStringLiteral(".png"));
    }
    // What the host received on "input", pointer moves left out.
    QStringList hostInput(qsizetype from = 0) const
    {
        QStringList out;
        // `from` is an index into the unfiltered log, moves included, so it must come from
        // logTexts().size(). With 10 entries of which 4 are moves, passing hostInput().size(), 6,
        // would let old messages back in.
        for (const QString &m : host->logTexts(QStringLiteral("input")).mid(from))
            if (!m.startsWith(QLatin1String("{\"t\":\"move\"")))
                out << m;
        return out;
    }
    QString notice() const { return item("noticeToast") ? item("noticeToast")->property("text").toString() : QString(); }

    // Connects with the password the host was started with, and returns once a picture has arrived
    // and input is allowed, so the tests can type without asking for control.
    void connectInControl()
    {
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("connectScreen"), 15000);
        app->typeInto(item("deviceIdField"), QStringLiteral("596465315"));
        app->click(item("unattendedSwitch"));
        QTRY_VERIFY(item("unattendedPasswordField"));
        app->typeInto(item("unattendedPasswordField"), QStringLiteral("s3cret"));
        app->click(item("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(app->currentScreen(), QStringLiteral("sessionView"), 15000);
        // The session may not exist yet when this is first tried, hence the null test. A width
        // above 0 means the renderer has a frame.
        QTRY_VERIFY_WITH_TIMEOUT(app->state()->session() && app->state()->session()->renderer()->frameSize().width() > 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(tools() && tools()->inputAllowed(), 15000);
    }

    // Starts typing a long text through the toolbar and its question; `stop` runs once
    // `after` messages have gone. `sent`: how many the typer sent (-1 when its screen is gone).
    void typeLongAndStop(int length, int after, const char *stopButton, int *sent)
    {
        // No tool tip left open by an earlier hover.
        QTest::mouseMove(app->window(), QPoint(600, 400));
        QTest::qWait(100);
        // One repeated letter makes the expected log simply a number of equal messages, wherever
        // the typing stops.
        QGuiApplication::clipboard()->setText(QString(length, u'q'));
        QTRY_VERIFY(item("pasteButton") && item("pasteButton")->isEnabled());
        app->click(item("pasteButton"));
        QTRY_VERIFY(item("pasteConfirmTypeButton"));
        // Set before the click is queued, so further progress signals arriving ahead of the click
        // do not queue a second one.
        bool clicked = false;
        // The question's modal layer takes clicks until it has faded out.
        QObject *question = app->window()->findChild<QObject *>(QStringLiteral("pasteConfirm"));
        QVERIFY(question);
        // Connected before typing is confirmed, so no progress is missed. `after` is a lower
        // bound: with 300, the click is queued at the first signal that finds 300 or more typed
        // and the question gone.
        QMetaObject::Connection watch = connect(tools(), &SessionTools::progressChanged, this, [&] {
            if (!clicked && tools()->typing() && tools()->typed() >= after && !question->property("visible").toBool()) {
                clicked = true;
                // Queued to the event loop so that the click does not run inside SessionTools' own
                // signal; the disconnect button can make that object go away.
                QTimer::singleShot(0, this, [&] { app->click(item(stopButton)); });
            }
        });
        app->click(item("pasteConfirmTypeButton"));
        QTRY_VERIFY_WITH_TIMEOUT(clicked, 20000);
        // Covers both ways of stopping: after a disconnect the tools may be gone, after a cancel
        // they remain but no longer type.
        QTRY_VERIFY(!app->window()->findChild<SessionTools *>() || !tools()->typing());
        // The handler refers to this method's local variables, so the connection is cut before
        // they go out of scope.
        disconnect(watch);
        *sent = tools() ? tools()->typed() : -1;
    }

private slots:
    void initTestCase()
    {
        prepareUiForTests();
        shots = qEnvironmentVariable("KESTROVE_SCREENSHOTS");
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
        // Comes before the QmlApp is created, so that its sign-in goes to the local service.
        useLocalService(service->apiPort(), service->signalingPort());
        host = std::make_unique<DevHostProcess>(*service, QStringList{QStringLiteral("--password"), QStringLiteral("s3cret")});
        QVERIFY2(host->waitReady(), host->errors().constData());
        app = std::make_unique<QmlApp>();
        app->window()->setPosition(0, 0);
        app->window()->resize(1366, 768);
        app->window()->requestActivate();
        // Typed keys need an active window, so the sign-in waits for it.
        QTRY_VERIFY(app->window()->isActive());
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("loginScreen"));
        app->typeInto(item("emailField"), QString::fromLatin1(DevService::demoEmail));
        app->typeInto(item("passwordField"), QString::fromLatin1(DevService::demoPassword));
        app->key(Qt::Key_Return);
        connectInControl();
    }

    void cleanupTestCase()
    {
        // Reverse order of creation: the app uses the other two, and the host was built from the
        // service.
        app.reset();
        host.reset();
        service.reset();
    }

    // Mixed scripts arrive at the host as exactly one message per character, in order.
    void pasteTypesTheClipboard()
    {
        const qsizetype from = host->logTexts(QStringLiteral("input")).size();
        const QString text = QString::fromUtf8("Grüße Жук 漢字 😀 e\u0301\r\n\tok\x07");
        QGuiApplication::clipboard()->setText(text);
        QTRY_VERIFY(item("pasteButton") && item("pasteButton")->isEnabled());
        shot(QStringLiteral("tools-toolbar"));
        const QString wid = QString::number(app->window()->winId());
        // xdotool sends real X key events, which go to the window with the X focus; --sync waits
        // until the focus has arrived.
        QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+v")}));

        QStringList expected;
        // Characters here are code points, not UTF-16 units or visible glyphs: the emoji, two
        // units long, is one message, while "e" and its combining accent are two.
        for (const char *c : {"G", "r", "ü", "ß", "e", " ", "Ж", "у", "к", " ", "漢", "字", " ", "😀", " ", "e", "\u0301"})
            expected << typeMessage(QString::fromUtf8(c));
        // The pair \r\n becomes a single Enter and \t becomes Tab; \x07 has no message at all.
        expected << keyMessage("Enter") << keyMessage("Tab") << typeMessage("o") << typeMessage("k");
        QTRY_COMPARE_WITH_TIMEOUT(hostInput(from).size(), expected.size(), 10000);
        QCOMPARE(hostInput(from), expected);
        // 17 characters up to the accent, then Enter, Tab, "o" and "k" make 21; the \x07 is the
        // one left out.
        QTRY_COMPARE(notice(), QString::fromUtf8("Typed 21 characters \u2014 1 control character left out"));
        shot(QStringLiteral("tools-typed"));
        QTest::qWait(300);
        QCOMPARE(hostInput(from).size(), expected.size()); // nothing after, the chord included
    }

    // A long text asks first, showing its length; declined, nothing is typed.
    void longPasteAsksFirst()
    {
        const qsizetype from = host->logTexts(QStringLiteral("input")).size();
        QGuiApplication::clipboard()->setText(QString(1234, u'z'));
        QTRY_VERIFY(item("pasteButton") && item("pasteButton")->isEnabled());
        app->click(item("pasteButton"));
        QTRY_VERIFY(item("pasteConfirmText"));
        QVERIFY2(item("pasteConfirmText")->property("text").toString().contains(QStringLiteral("1,234 characters")),
                 qPrintable(item("pasteConfirmText")->property("text").toString()));
        QTest::qWait(400);
        shot(QStringLiteral("tools-confirm"));
        app->click(item("pasteConfirmCancelButton"));
        QTRY_VERIFY(!item("pasteConfirmText"));
        // Declining also drops the held text, so nothing is left that could be typed later.
        QCOMPARE(tools()->pendingLength(), 0);
        // That nothing arrives cannot be waited for, so messages get a fixed time to show up
        // before the log is checked.
        QTest::qWait(300);
        QCOMPARE(hostInput(from), QStringList());
    }

    // Cancel stops it part way: the host has exactly what was sent, and no more comes.
    void cancelStopsPartWay()
    {
        const qsizetype from = host->logTexts(QStringLiteral("input")).size();
        int sent = 0;
        typeLongAndStop(5000, 300, "cancelTypingButton", &sent);
        // A failed check inside the helper returns from the helper alone, so this test has to stop
        // itself.
        if (QTest::currentTestFailed())
            return;
        // At least 300, as the cancel click waits for that many; below 5000, or the typing would
        // have finished instead of being stopped.
        QVERIFY2(sent >= 300 && sent < 5000, qPrintable(QString::number(sent)));
        // The host's log trails the sender, so wait for it to catch up with the number sent.
        QTRY_COMPARE_WITH_TIMEOUT(hostInput(from).size(), sent, 10000);
        QTest::qWait(300);
        // QStringList(n, text) makes n copies: with 320 sent, 320 equal messages are expected.
        QCOMPARE(hostInput(from), QStringList(sent, typeMessage("q")));
        QVERIFY(!item("cancelTypingButton"));
        QTRY_VERIFY(notice().startsWith(QStringLiteral("Typing cancelled after %1 of 5000").arg(sent)));
    }

    // Each entry of the menu, by pointer and by keyboard, sends its combination.
    void sendKeysMenu()
    {
        const qsizetype from = host->logTexts(QStringLiteral("input")).size();
        // The order matters: it is the click order and also the order expected in the log.
        const QStringList combos{"winpress", "winl", "winr", "wine", "wind", "alttab"};
        // Searched as a plain QObject, because item() returns visual items and the checks here
        // need just the menu's properties.
        QObject *menu = app->window()->findChild<QObject *>(QStringLiteral("sendKeysMenu"));
        QVERIFY(menu);
        // Each time until the menu is gone, its closing transition included (Qt 6.8 runs one).
        for (const QString &combo : combos) {
            app->click(item("sendKeysButton"));
            QTRY_VERIFY(menu->property("opened").toBool());
            if (combo == u"winr") {
                QTest::qWait(400); // its opening transition
                shot(QStringLiteral("tools-send-keys-menu"));
            }
            app->click(item(("sendKey_" + combo).toLatin1().constData()));
            QTRY_VERIFY(!menu->property("visible").toBool());
        }
        // From the keyboard: open it on the focused button, down to the second entry.
        item("sendKeysButton")->forceActiveFocus(Qt::TabFocusReason);
        app->key(Qt::Key_Return);
        QTRY_VERIFY(menu->property("opened").toBool());
        app->key(Qt::Key_Down);
        app->key(Qt::Key_Return);
        QTRY_VERIFY(!menu->property("visible").toBool());

        QStringList expected;
        // Seven messages: the six clicked in turn, then "winl" once more from the keyboard.
        for (const QString &combo : combos + QStringList{"winl"})
            expected << QString::fromStdString(Json{{"t", "combo"}, {"name", combo.toStdString()}}.dump());
        QTRY_COMPARE_WITH_TIMEOUT(hostInput(from), expected, 10000);
    }

    // The copied image is the frame at the stream's size: the host's orange band and blue window.
    void copyPicture()
    {
        // Starts from an empty clipboard, so an image found there can only come from the shortcut.
        QGuiApplication::clipboard()->clear();
        const QString wid = QString::number(app->window()->winId());
        QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), wid}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+c")}));
        QTRY_VERIFY(!QGuiApplication::clipboard()->image().isNull());
        const QImage copied = QGuiApplication::clipboard()->image();
        QCOMPARE(copied.size(), QSize(1280, 720));
        // Sample points as fractions of the frame: 14/720 is about 0.02 down, inside the top band;
        // 1024/1280 is 0.8 across, inside the window. The tolerance of 40 a channel allows for
        // colour shifts from video coding.
        QVERIFY(near(copied.pixelColor(640, 14), 230, 120, 30));
        QVERIFY(near(copied.pixelColor(1024, 360), 30, 90, 140));
        QTRY_COMPARE(notice(), QString::fromUtf8("Remote picture copied to the clipboard (1280\u00D7720)"));
        shot(QStringLiteral("tools-copied"));

        // Cleared again, or the picture from the shortcut would satisfy the button's check.
        QGuiApplication::clipboard()->clear();
        app->click(item("copyPictureButton"));
        QTRY_COMPARE(QGuiApplication::clipboard()->image().size(), QSize(1280, 720));
    }

    // Disconnecting stops typing at once.
    void disconnectStopsTyping()
    {
        const qsizetype from = host->logTexts(QStringLiteral("input")).size();
        int sent = 0;
        typeLongAndStop(5000, 300, "disconnectButton", &sent);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(app->currentScreen(), QStringLiteral("connectScreen"));
        // -1 means the tools went away with the screen, so no count could be read; otherwise it
        // must be short of the full text.
        QVERIFY2(sent == -1 || sent < 5000, qPrintable(QString::number(sent)));
        // Messages already under way get a second to land, so the count below is final.
        QTest::qWait(1000);
        // The host's own count is used, as the sender's may be -1. Comparing against that many "q"
        // messages shows that nothing else reached the host.
        const qsizetype arrived = hostInput(from).size();
        QVERIFY2(arrived >= 300 && arrived < 5000, qPrintable(QString::number(arrived)));
        QCOMPARE(hostInput(from), QStringList(arrived, typeMessage("q")));
    }
};

// Creates the GUI application that the window and clipboard need. The .moc include follows because
// the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(TestE2eSessionTools)
#include "test_e2e_session_tools.moc"
