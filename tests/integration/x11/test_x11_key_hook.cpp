/*
 * Strikes keys on an X server through a fake keyboard and checks which come back as reports from a
 * KeyCapture and which arrive at a focused Qt window. All tests share one window, one capture and
 * one report list, built in initTestCase with capture left on, so a test that turns capture off
 * affects those after it. Keys travel asynchronously: a test first waits for something that must
 * arrive, then calls settle before it asserts that nothing else came.
 */
#include "input/key_capture.h"
#include "input/native_key_hook.h"
#include "gui/screens/session_view.h"
#include "support/await.h"
#include "x11_fake_keyboard.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <QtTest>
#include <memory>

using namespace kestrove;
using kestrove::test::await;
using kestrove::test::X11FakeKeyboard;

namespace {

// One call of the KeyCapture callback, kept as a value so that tests can compare whole lists. In
// the rows below vk 69 goes with E, 91 with Super alone, 9 with Tab and 27 with Escape.
struct Report {
    QString kind;
    int vk;
    bool shift, ctrl, alt;
    bool operator==(const Report &) const = default;
};

// Records each key press Qt delivers, modifiers included, one entry per list. Only pressed is
// emptied between tests; texts and labels keep growing until a test clears them.
class KeyWindow : public QWindow {
public:
    QList<int> pressed;
    QStringList texts;
    QStringList labels; // as the remote screen's key handler labels them

protected:
    void keyPressEvent(QKeyEvent *e) override
    {
        pressed << e->key();
        texts << e->text();
        labels << SessionViewState::keyLabel(*e);
    }
};

} // namespace

// Lets a Report be a column of a QTest data table and be read back with QFETCH.
Q_DECLARE_METATYPE(Report)

namespace QTest {
// QCOMPARE uses this to print the differing reports when a comparison fails.
template <>
char *toString(const Report &r)
{
    // QTest frees the returned string with delete[], so it has to be a qstrdup copy; the temporary
    // byte array dies with this statement.
    return qstrdup(QStringLiteral("%1 vk=%2 shift=%3 ctrl=%4 alt=%5")
                       .arg(r.kind).arg(r.vk).arg(r.shift).arg(r.ctrl).arg(r.alt)
                       .toUtf8().constData());
}
} // namespace QTest

// The X11 hook end to end: keys struck through XTest on the X server, the hook's reports
// through the channel to a KeyCapture, and everything else to the Qt window.
class TestX11KeyHook : public QObject {
    Q_OBJECT

    std::unique_ptr<X11FakeKeyboard> keyboard;
    // Null until initTestCase has passed its platform check, hence the pointer tests in init and
    // cleanupTestCase.
    std::unique_ptr<KeyWindow> window;
    std::unique_ptr<KeyCapture> capture;
    QList<Report> reports;

    // Strikes F12, which the hook never takes, and waits for the window to see it: every key
    // struck before it has been handled by then.
    bool settle()
    {
        // Cleared so that the F12 found below is from this strike. A test that still needs the
        // earlier presses must copy or check them before calling settle.
        window->pressed.clear();
        keyboard->chord({QStringLiteral("F12")});
        return QTest::qWaitFor([this] { return window->pressed.contains(Qt::Key_F12); }, 5000);
    }

    // Waits for the window and then for the application state, as the tests below judge activation
    // by the latter.
    bool activate(QWindow *w)
    {
        w->requestActivate();
        return QTest::qWaitForWindowActive(w, 5000)
            && QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000);
    }

private slots:
    void initTestCase()
    {
        // A skip here skips every test of the class.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display");
        keyboard = std::make_unique<X11FakeKeyboard>();
        QVERIFY(keyboard->ok());
        window = std::make_unique<KeyWindow>();
        window->resize(200, 200);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(activate(window.get()));

        QVERIFY(installNativeKeyHook());
        QVERIFY(installNativeKeyHook()); // once is enough; a second call changes nothing
        capture = std::make_unique<KeyCapture>([this](const QString &kind, int vk, bool shift, bool ctrl, bool alt) {
            reports << Report{kind, vk, shift, ctrl, alt};
        });
        await(capture->setCapture(true), 5000);
    }

    void init()
    {
        reports.clear();
        if (window)
            window->pressed.clear();
    }

    // The wiring: the rules themselves have their own table (test_key_hook_rules).
    void takenKeysAreReportedAndKeptFromTheWindow_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<Report>("expected");
        QTest::addColumn<int>("keptFromWindow");
        QTest::newRow("super+e") << QStringList{"Super_L", "e"} << Report{"winCombo", 69, false, false, false} << int(Qt::Key_E);
        QTest::newRow("super alone") << QStringList{"Super_L"} << Report{"winTap", 91, false, false, false} << int(Qt::Key_Super_L);
        // Qt delivers Tab with Shift held as Key_Backtab, so that is the key to look for in the
        // window.
        QTest::newRow("shift+alt+Tab") << QStringList{"Shift_L", "Alt_L", "Tab"} << Report{"sysKey", 9, true, false, true} << int(Qt::Key_Backtab);
        QTest::newRow("ctrl+Escape") << QStringList{"Control_L", "Escape"} << Report{"sysKey", 27, false, true, false} << int(Qt::Key_Escape);
    }

    void takenKeysAreReportedAndKeptFromTheWindow()
    {
        QFETCH(QStringList, keys);
        QFETCH(Report, expected);
        QFETCH(int, keptFromWindow);
        keyboard->chord(keys);
        QTRY_COMPARE(reports, QList<Report>{expected});
        // settle empties pressed, so what arrived before it is copied here and both lists are
        // searched.
        const QList<int> seen = window->pressed;
        QVERIFY(settle());
        QVERIFY2(!seen.contains(keptFromWindow) && !window->pressed.contains(keptFromWindow), "a taken key reached the window");
        // Counted again after settle, to catch a second report that came after the first
        // comparison had passed.
        QCOMPARE(reports.size(), 1);
    }

    // The wait passes at the first report; comparing the whole list after settle shows that
    // holding the key added no more.
    void heldSuperTapsOnce()
    {
        keyboard->hold(QStringLiteral("Super_L"), 1200);
        QTRY_COMPARE(reports.size(), 1);
        QVERIFY(settle());
        QCOMPARE(reports, (QList<Report>{{"winTap", 91, false, false, false}}));
    }

    void otherKeysReachTheWindowUnreported()
    {
        keyboard->chord({QStringLiteral("a")});
        keyboard->chord({QStringLiteral("Shift_L"), QStringLiteral("b")});
        // Tab and Escape alone belong to the window, though the rows above have them taken with
        // Alt and Ctrl.
        keyboard->chord({QStringLiteral("Tab")});
        keyboard->chord({QStringLiteral("Escape")});
        keyboard->chord({QStringLiteral("Control_L"), QStringLiteral("c")});
        // The viewer's own chords go to its window's shortcuts, never to the host.
        keyboard->chord({QStringLiteral("Control_L"), QStringLiteral("Alt_L"), QStringLiteral("Shift_L"), QStringLiteral("q")});
        keyboard->chord({QStringLiteral("Control_L"), QStringLiteral("Alt_L"), QStringLiteral("Shift_L"), QStringLiteral("t")});
        // T is struck last and keys arrive in order, so once it is seen the earlier ones can be
        // checked without waiting.
        QTRY_VERIFY(window->pressed.contains(Qt::Key_T));
        QVERIFY(window->pressed.contains(Qt::Key_Q));
        QVERIFY(window->pressed.contains(Qt::Key_C));
        QVERIFY(window->pressed.contains(Qt::Key_A));
        QVERIFY(window->texts.contains(QStringLiteral("a")));
        QVERIFY(window->texts.contains(QStringLiteral("B")));
        QVERIFY(window->pressed.contains(Qt::Key_Tab));
        QVERIFY(window->pressed.contains(Qt::Key_Escape));
        QVERIFY(settle());
        QVERIFY(reports.isEmpty());
    }

    // The label is the key's own character, whatever Shift makes of it.
    void keyLabelsAreTheBaseLevel_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("label");
        QTest::newRow("ctrl+shift+1") << QStringList{"Control_L", "Shift_L", "1"} << "1";
        QTest::newRow("ctrl+shift+slash") << QStringList{"Control_L", "Shift_L", "slash"} << "/";
        QTest::newRow("shift+2") << QStringList{"Shift_L", "2"} << "2";
        // Letters are labelled as capitals, while a digit keeps its unshifted character: Shift+2
        // gives 2.
        QTest::newRow("shift+a") << QStringList{"Shift_L", "a"} << "A";
        QTest::newRow("ctrl+bracketleft") << QStringList{"Control_L", "bracketleft"} << "[";
        QTest::newRow("alt+shift+comma") << QStringList{"Alt_L", "Shift_L", "comma"} << ",";
        QTest::newRow("shift+space") << QStringList{"Shift_L", "space"} << " ";
        QTest::newRow("shift+Home") << QStringList{"Shift_L", "Home"} << "Home";
    }

    void keyLabelsAreTheBaseLevel()
    {
        QFETCH(QStringList, keys);
        QFETCH(QString, label);
        window->labels.clear();
        keyboard->chord(keys);
        QVERIFY(settle());
        QStringList struck = window->labels;
        // Modifiers get labels of their own and settle adds F12. Ctrl+Shift+1 leaves Control,
        // Shift, 1 and F12, of which only 1 remains.
        struck.removeIf([](const QString &l) { return QStringList{"Control", "Shift", "Alt", "F12"}.contains(l); });
        QCOMPARE(struck, QStringList{label});
        QVERIFY(reports.isEmpty());
    }

    void deactivationReleasesTheKeyboard()
    {
        // An X keyboard grab fails while another client holds one, so a failed attempt shows that
        // the hook has the keyboard.
        QVERIFY(!keyboard->canGrabKeyboard()); // held by the hook while active
        QVERIFY(keyboard->takeFocus());
        QTRY_VERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
        QTRY_VERIFY(keyboard->canGrabKeyboard());
        keyboard->chord({QStringLiteral("Super_L"), QStringLiteral("e")});
        // A plain wait, since settle needs F12 to reach the window, which has no focus now.
        QTest::qWait(200);
        QVERIFY(reports.isEmpty());

        // Active again: the grab comes back without a new setCapture.
        keyboard->giveFocusBack(window->winId());
        QVERIFY(activate(window.get()));
        QTRY_VERIFY(!keyboard->canGrabKeyboard());
        keyboard->chord({QStringLiteral("Super_L"), QStringLiteral("e")});
        QTRY_COMPARE(reports, (QList<Report>{{"winCombo", 69, false, false, false}}));
    }

    void captureOffStopsReportsAndReleasesTheKeyboard()
    {
        await(capture->setCapture(false), 5000);
        // Tested once, without retrying: the grab must be gone by the time setCapture(false) has
        // been awaited.
        QVERIFY(keyboard->canGrabKeyboard());
        keyboard->chord({QStringLiteral("Super_L"), QStringLiteral("e")});
        keyboard->chord({QStringLiteral("Alt_L"), QStringLiteral("Tab")});
        QTRY_VERIFY(window->pressed.contains(Qt::Key_Tab));
        QVERIFY(window->pressed.contains(Qt::Key_E));
        QVERIFY(settle());
        QVERIFY(reports.isEmpty());
    }

    // A keyboard another program holds is a refusal, told to the app, and the next activation
    // tries again.
    void keyboardHeldElsewhereIsARefusal()
    {
        QStringList refusals;
        capture->setOnRefusal([&refusals](const QString &refusal) { refusals << refusal; });
        // The hook has to let go first, or holdKeyboard could not take the keyboard.
        await(capture->setCapture(false), 5000);
        QVERIFY(keyboard->holdKeyboard());
        await(capture->setCapture(true), 5000);
        QTRY_COMPARE(refusals, QStringList{"another program holds the keyboard"});

        keyboard->releaseKeyboard();
        // Freeing the keyboard is followed by losing and regaining focus, which gives the hook the
        // new activation on which it tries again; setCapture is not called a second time.
        QVERIFY(keyboard->takeFocus());
        QTRY_VERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
        keyboard->giveFocusBack(window->winId());
        QVERIFY(activate(window.get()));
        QTRY_VERIFY(!keyboard->canGrabKeyboard()); // held by the hook again
        QTRY_COMPARE(refusals, (QStringList{"another program holds the keyboard", ""}));
        keyboard->chord({QStringLiteral("Super_L"), QStringLiteral("e")});
        QTRY_COMPARE(reports, (QList<Report>{{"winCombo", 69, false, false, false}}));
        // The callback refers to the local refusals list, so it is removed before that list goes
        // out of scope.
        capture->setOnRefusal({});
    }

    // Also runs after a skipped initTestCase, when there is no capture to turn off.
    void cleanupTestCase()
    {
        if (capture)
            await(capture->setCapture(false), 5000);
    }
};

QTEST_MAIN(TestX11KeyHook)
#include "test_x11_key_hook.moc"
