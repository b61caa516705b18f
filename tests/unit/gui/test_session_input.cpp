/*
 * Checks the exact JSON messages a session screen state puts on the `input` data channel for
 * pointer, wheel, key and system key input. Each case builds a fresh InputFixture, drives its
 * SessionViewState directly or through a RemoteInputArea in a real window, and compares what the
 * fake channel recorded with the expected list, so a message too many or out of order fails as
 * surely as a wrong one. Held modifiers reach onKey() through a source installed once for the run,
 * which reads a variable that init() clears and the key rows set. The system key rows pass their
 * modifiers as arguments instead.
 */
#include "gui/screens/remote_input_area.h"
#include "gui/screens/session_view.h"
#include "support/await.h"
#include "support/fake_platform.h"

#include <QQuickWindow>
#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

namespace {
// What the modifier source from initTestCase() reports as held. It stands outside the fixture
// because the source is set on the SessionViewState class, not on one object.
Qt::KeyboardModifiers heldModifiers;

// How a pointer contact on the remote area ends.
enum class ContactEnd { Release, WindowDeactivated, GrabLost, FocusMoves, ScreenEnds };
}

// Lets ContactEnd travel through the test data table, whose columns go by meta type. The macro
// specialises a Qt template, so it has to stay at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ContactEnd)

// A started session whose input channel is open, and a session screen state over it.
struct InputFixture {
    // The member order matters: the session is built on the fake's platform and the view points at
    // the session, so they are destroyed in the reverse order, the view first and the fake last.
    FakePlatform fake;
    ViewerSession session{QString(), fake.platform()};
    SessionViewState view;

    // The channel is looked up after start() has been awaited and is opened before the view gets
    // the session, so a test can send from its first line.
    InputFixture()
    {
        await(session.start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"), std::nullopt));
        fake.channel(QStringLiteral("input"))->setState(DataChannelState::Open);
        view.setSession(&session);
        // Positions go out as fractions of this size: (250, 200) becomes x 0.25, y 0.25.
        view.setAreaSize(QSizeF(1000, 800));
    }
    // Everything sent on the input channel so far, in order. The list is built anew at each call,
    // so a test can take its size, act, and compare just what came after.
    QStringList sent() const
    {
        QStringList out;
        for (const auto &m : fake.channel(QStringLiteral("input"))->sent)
            out << QString::fromUtf8(m);
        return out;
    }
};

class TestSessionInput : public QObject {
    Q_OBJECT

private slots:
    // Replaces the modifier source for the whole run, so that a key physically held on the test
    // machine cannot change the expected `mods`.
    void initTestCase()
    {
        SessionViewState::setModifierSource([] { return heldModifiers; });
    }
    // QtTest calls this before each data row as well, so modifiers set by one row of keys() do not
    // leak into the next.
    void init() { heldModifiers = Qt::NoModifier; }

    // Walks one view through moves, presses and releases and checks the whole conversation at the
    // end. A press sends a `move` to its position before the `down`, so the button lands where the
    // pointer is.
    void pointerMessages()
    {
        InputFixture f;
        int focusRequests = 0;
        auto focus = [&] { ++focusRequests; };

        f.view.move(QPointF(250, 200));
        // The far corner still counts as inside: 1000/1000 and 800/800 go out as 1.0, 1.0.
        f.view.onPress(QPointF(1000, 800), Qt::RightButton, focus);
        f.view.onRelease();
        // A middle press goes out as "left", as the expected list below shows.
        f.view.onPress(QPointF(500, 400), Qt::MiddleButton, focus);
        f.view.onRelease();
        // With both buttons in the set and none down yet, one `down` is sent, for the left. The
        // right one goes down with the next press, while left is still held.
        f.view.onPress(QPointF(500, 400), Qt::LeftButton | Qt::RightButton, focus);
        QCOMPARE(f.view.pressedButton(), QStringLiteral("left"));
        f.view.onPress(QPointF(0, 0), Qt::RightButton, focus);
        // A press outside the frame sends nothing and keeps the button; its release still goes.
        f.view.onPress(QPointF(-1, 10), Qt::LeftButton, focus);
        QCOMPARE(f.view.pressedButton(), QStringLiteral("right"));
        // Right went down last and goes up first, then left: one call without an argument empties
        // the whole set.
        f.view.onRelease();
        f.view.move(QPointF(1200, 10)); // a drag outside: nothing
        f.view.onRelease();             // nothing is down any more
        // Five presses, five requests: the press outside the frame asks for focus too, although it
        // sends nothing.
        QCOMPARE(focusRequests, 5);

        QCOMPARE(f.sent(), (QStringList{
            R"({"t":"move","x":0.25,"y":0.25})",
            R"({"t":"move","x":1.0,"y":1.0})", R"({"t":"down","btn":"right"})", R"({"t":"up","btn":"right"})",
            R"({"t":"move","x":0.5,"y":0.5})", R"({"t":"down","btn":"left"})", R"({"t":"up","btn":"left"})",
            R"({"t":"move","x":0.5,"y":0.5})", R"({"t":"down","btn":"left"})",
            R"({"t":"move","x":0.0,"y":0.0})", R"({"t":"down","btn":"right"})",
            // The last release ends the contact: every button still down goes up.
            R"({"t":"up","btn":"right"})", R"({"t":"up","btn":"left"})",
        }));
    }

    // An `up` must answer a `down` that was really sent. A release with nothing pressed, a release
    // after a press that missed, and releaseButtons() with nothing held all stay silent.
    void upOnlyForButtonsThatAreDown()
    {
        InputFixture f;
        f.view.onRelease();
        f.view.setAreaSize(QSizeF(0, 0)); // every press misses the frame
        f.view.onPress(QPointF(0, 0), Qt::RightButton, {});
        f.view.onRelease();
        f.view.releaseButtons();
        QCOMPARE(f.sent(), QStringList());

        // Right held, then left pressed too: each goes up once, the last when no button is held.
        f.view.setAreaSize(QSizeF(1000, 800));
        f.view.onPress(QPointF(500, 400), Qt::RightButton, {});
        f.view.onPress(QPointF(500, 400), Qt::LeftButton | Qt::RightButton, {});
        // The argument is the set of buttons still held, not the one let go: with right still
        // held, left goes up. NoButton then sends the `up` for right, and end() finds nothing left
        // to release.
        f.view.onRelease(Qt::RightButton);
        f.view.onRelease(Qt::NoButton);
        f.view.end();
        QCOMPARE(f.sent(), (QStringList{
            R"({"t":"move","x":0.5,"y":0.5})", R"({"t":"down","btn":"right"})",
            R"({"t":"move","x":0.5,"y":0.5})", R"({"t":"down","btn":"left"})",
            R"({"t":"up","btn":"left"})", R"({"t":"up","btn":"right"})",
        }));
    }

    // Real mouse events on a RemoteInputArea in a window: however the contact ends, the host
    // gets exactly one "up" for the button it saw go down.
    void contactEnds_data()
    {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<ContactEnd>("end");
        QTest::addColumn<QString>("btn");
        QTest::newRow("released") << Qt::LeftButton << ContactEnd::Release << "left";
        QTest::newRow("right button released") << Qt::RightButton << ContactEnd::Release << "right";
        QTest::newRow("window deactivated") << Qt::LeftButton << ContactEnd::WindowDeactivated << "left";
        QTest::newRow("right button, window deactivated") << Qt::RightButton << ContactEnd::WindowDeactivated << "right";
        QTest::newRow("the pointer grab is lost") << Qt::LeftButton << ContactEnd::GrabLost << "left";
        QTest::newRow("focus moves") << Qt::RightButton << ContactEnd::FocusMoves << "right";
        QTest::newRow("the screen ends") << Qt::LeftButton << ContactEnd::ScreenEnds << "left";
    }

    // Presses with a real mouse event, breaks the contact the way the row says, then still
    // delivers the late release where there is an area to get it, and ends the view. Had any of
    // these later steps sent a second `up`, it would show as an extra message in the final
    // comparison.
    void contactEnds()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(ContactEnd, end);
        QFETCH(QString, btn);
        InputFixture f;
        // Declared after the fixture so that it is destroyed first: the window takes with it the
        // area, which holds a pointer to the fixture's view.
        QQuickWindow window;
        window.resize(1000, 800);
        auto *area = new RemoteInputArea(window.contentItem());
        area->setSize(QSizeF(1000, 800));
        area->setViewState(&f.view);
        // Somewhere for the active focus to go in the "focus moves" row.
        auto *other = new QQuickItem(window.contentItem());
        other->setActiveFocusOnTab(true);
        window.show();
        // The window has to be active before the press: an item has active focus only in an active
        // window, and the deactivation rows need a window that can lose that state.
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        QTest::mouseMove(&window, QPoint(500, 400));
        // Bringing the pointer in may send moves of its own. Their number is noted here and cut
        // off below, so the comparison starts with the press.
        const qsizetype hovers = f.sent().size(); // where the pointer came in
        QTest::mousePress(&window, button, {}, QPoint(500, 400));
        QVERIFY(area->hasActiveFocus());
        // Declared outside the switch so that it stays open, and the first window inactive, while
        // the late release is delivered.
        QWindow elsewhere;
        switch (end) {
        case ContactEnd::Release: break;
        case ContactEnd::WindowDeactivated:
            elsewhere.show();
            elsewhere.requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
            break;
        case ContactEnd::GrabLost: area->ungrabMouse(); break;
        case ContactEnd::FocusMoves: other->forceActiveFocus(); break;
        case ContactEnd::ScreenEnds: // the remote area goes with the screen: no release comes
            delete area;
            // Tells the code below that no release can be delivered in this row.
            area = nullptr;
            f.view.end();
            break;
        }
        // In the rows for deactivation, lost grab and moved focus the contact is already over by
        // now, so this release must add nothing.
        if (area)
            QTest::mouseRelease(&window, button, {}, QPoint(500, 400));
        f.view.end();
        QCOMPARE(f.sent().mid(hovers), (QStringList{R"({"t":"move","x":0.5,"y":0.5})",
                                            QStringLiteral(R"({"t":"down","btn":"%1"})").arg(btn),
                                            QStringLiteral(R"({"t":"up","btn":"%1"})").arg(btn)}));
    }

    // Entering the area must itself send a position, not just the moves that follow. The area
    // starts at y 100 and is 700 high, so window point (250, 275) is (250, 175) inside it, which
    // gives 0.25, 0.25. Against the fixture's height of 800 the y would be 0.21875, so the row
    // also shows that the area's own size is in use.
    void hoverEnterMovesThePointer()
    {
        InputFixture f;
        QQuickWindow window;
        window.resize(1000, 800);
        auto *area = new RemoteInputArea(window.contentItem());
        area->setPosition(QPointF(0, 100));
        area->setSize(QSizeF(1000, 700));
        area->setViewState(&f.view);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseMove(&window, QPoint(500, 50)); // above the area
        // Gives late hover events time to arrive, so that they are counted in `before` and not
        // taken for the entry.
        QTest::qWait(100);
        // Whatever the pointer did before it was above the area is not this test's business.
        const qsizetype before = f.sent().size();
        QTest::mouseMove(&window, QPoint(250, 275)); // enters it
        QTest::mouseMove(&window, QPoint(500, 450));
        QTRY_COMPARE(f.sent().mid(before), (QStringList{R"({"t":"move","x":0.25,"y":0.25})", R"({"t":"move","x":0.5,"y":0.5})"}));
    }

    // The size of the delta does not matter, just its sign: 1.0 and 960.0 both give -120. A delta
    // of zero goes the same way as a negative one.
    void scroll_data()
    {
        QTest::addColumn<double>("delta");
        QTest::addColumn<QString>("expected");
        QTest::newRow("toward the end") << 1.0 << R"({"t":"scroll","dy":-120})";
        QTest::newRow("a big turn is one notch") << 960.0 << R"({"t":"scroll","dy":-120})";
        QTest::newRow("toward the start") << -120.0 << R"({"t":"scroll","dy":120})";
        QTest::newRow("horizontal only") << 0.0 << R"({"t":"scroll","dy":120})";
    }

    void scroll()
    {
        QFETCH(double, delta);
        QFETCH(QString, expected);
        InputFixture f;
        f.view.onScroll(delta);
        QCOMPARE(f.sent(), QStringList{expected});
    }

    // The rows fix one order of decisions. Without ctrl or alt, a text of one printable UTF-16
    // unit is sent as `type`; otherwise the label is looked at, and a known name or a single
    // character goes out as `key`. What fits neither is reported as not handled and sends nothing.
    void keys_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text"); // "\x7f" stands for no text
        QTest::addColumn<int>("mods");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QString>("expected");
        const int down = SessionViewState::KeyInput::Down, repeat = SessionViewState::KeyInput::Repeat,
                  up = SessionViewState::KeyInput::Up;
        const int ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
        // The marker keys() compares with to leave the text unset. "\x7f" in the DEL row is passed
        // on as real text.
        const QString none = QStringLiteral("<none>");
        QTest::newRow("a") << down << "A" << "a" << 0 << true << R"({"t":"type","text":"a"})";
        QTest::newRow("shift a") << down << "A" << "A" << shift << true << R"({"t":"type","text":"A"})";
        // Meta, like shift, does not stop typing; ctrl and alt do.
        QTest::newRow("meta a types") << down << "A" << "a" << meta << true << R"({"t":"type","text":"a"})";
        // With ctrl held the text is a control character, so the letter comes from the label, in
        // lower case.
        QTest::newRow("ctrl c") << down << "C" << "\x03" << ctrl << true << R"({"t":"key","key":"c","mods":["ctrl"]})";
        QTest::newRow("ctrl shift home") << down << "Home" << none << (ctrl | shift) << true
                                         << R"({"t":"key","key":"Home","mods":["ctrl","shift"]})";
        // The space in the label is dropped: "Arrow Left" becomes "ArrowLeft".
        QTest::newRow("shift arrow left") << down << "Arrow Left" << none << shift << true
                                          << R"({"t":"key","key":"ArrowLeft","mods":["shift"]})";
        QTest::newRow("all modifiers in order") << down << "Page Down" << none << (meta | shift | alt | ctrl) << true
                                                << R"({"t":"key","key":"PageDown","mods":["ctrl","alt","shift","meta"]})";
        QTest::newRow("enter with text") << down << "Enter" << "\r" << 0 << true << R"({"t":"key","key":"Enter","mods":[]})";
        QTest::newRow("enter repeat") << repeat << "Enter" << "\r" << 0 << true << R"({"t":"key","key":"Enter","mods":[]})";
        QTest::newRow("release") << up << "Enter" << "\r" << 0 << false << "";
        QTest::newRow("space") << down << " " << " " << 0 << true << R"({"t":"type","text":" "})";
        QTest::newRow("ctrl space") << down << " " << " " << ctrl << true << R"({"t":"key","key":" ","mods":["ctrl"]})";
        QTest::newRow("alt letter") << down << "E" << "e" << alt << true << R"({"t":"key","key":"e","mods":["alt"]})";
        QTest::newRow("numpad digit typed") << down << "Numpad 1" << "1" << 0 << true << R"({"t":"type","text":"1"})";
        // "Numpad 1" is neither a single character nor a name that is sent, so with ctrl held
        // there is nothing to fall back on once its text is ruled out.
        QTest::newRow("ctrl numpad digit") << down << "Numpad 1" << "1" << ctrl << false << "";
        QTest::newRow("F4") << down << "F4" << none << 0 << false << "";
        QTest::newRow("shift alone") << down << "Shift" << none << shift << false << "";
        // U+1F600 takes two UTF-16 units and so is not typed. The label "X" is one character and
        // is sent as key "x", while "Emoji" in the next row yields nothing.
        QTest::newRow("two code units, judged by label") << down << "X" << "\U0001F600" << 0 << true
                                                         << R"({"t":"key","key":"x","mods":[]})";
        QTest::newRow("two code units, long label") << down << "Emoji" << "\U0001F600" << 0 << false << "";
        QTest::newRow("control character not typed") << down << "Numpad Enter" << "\r" << 0 << false << "";
        // The character is expected as itself in the JSON, not as an escape. These invisible and
        // private use characters are typed because they are not control characters.
        const auto typed = [](char16_t c) { return QStringLiteral(R"({"t":"type","text":"%1"})").arg(QChar(c)); };
        QTest::newRow("zero-width non-joiner typed") << down << " " << QString(QChar(0x200c)) << shift << true << typed(0x200c);
        QTest::newRow("right-to-left mark typed") << down << "Unidentified" << QString(QChar(0x200f)) << 0 << true
                                                  << typed(0x200f);
        QTest::newRow("soft hyphen typed") << down << "Unidentified" << QString(QChar(0xad)) << 0 << true << typed(0xad);
        QTest::newRow("private use typed") << down << "Unidentified" << QString(QChar(0xe000)) << 0 << true << typed(0xe000);
        QTest::newRow("DEL not typed") << down << "Unidentified" << "\x7f" << 0 << false << "";
        QTest::newRow("C1 control not typed") << down << "Unidentified" << QString(QChar(0x85)) << 0 << false << "";
        QTest::newRow("C0 control not typed") << down << "Unidentified" << "\x1b" << 0 << false << "";
    }

    void keys()
    {
        QFETCH(int, kind);
        QFETCH(QString, label);
        QFETCH(QString, text);
        QFETCH(int, mods);
        QFETCH(bool, handled);
        QFETCH(QString, expected);
        InputFixture f;
        // Set before onKey(), since KeyInput itself carries no modifiers.
        heldModifiers = Qt::KeyboardModifiers(mods);
        SessionViewState::KeyInput key;
        key.kind = SessionViewState::KeyInput::Kind(kind);
        key.label = label;
        if (text != QStringLiteral("<none>"))
            key.text = text;
        QCOMPARE(f.view.onKey(key), handled);
        QCOMPARE(f.sent(), expected.isEmpty() ? QStringList() : QStringList{expected});
    }

    // Whether a key counts as handled depends on the key, not on whether its message could go out.
    void keyHandledEvenWhenChannelClosed()
    {
        InputFixture f;
        f.fake.channel(QStringLiteral("input"))->setState(DataChannelState::Closed);
        QVERIFY(f.view.onKey({SessionViewState::KeyInput::Down, QStringLiteral("A"), QStringLiteral("a")}));
        QVERIFY(f.sent().isEmpty());
    }

    // A tap ignores the code and the flags. With the Windows key held, e, d, l and r have combos
    // of their own, which ignore shift as well; the other known keys go out as `key` with "meta"
    // first, followed by the flags that are set.
    void sysKeys_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("vk");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<bool>("alt");
        QTest::addColumn<QString>("expected");
        QTest::newRow("win tap") << "winTap" << 13 << true << true << true << R"({"t":"combo","name":"winpress"})";
        QTest::newRow("win e with shift") << "winCombo" << 69 << true << false << false << R"({"t":"combo","name":"wine"})";
        QTest::newRow("win d") << "winCombo" << 68 << false << false << false << R"({"t":"combo","name":"wind"})";
        QTest::newRow("win l") << "winCombo" << 76 << false << false << false << R"({"t":"combo","name":"winl"})";
        QTest::newRow("win r") << "winCombo" << 82 << false << false << false << R"({"t":"combo","name":"winr"})";
        QTest::newRow("win shift a") << "winCombo" << 65 << true << false << false << R"({"t":"key","key":"a","mods":["meta","shift"]})";
        QTest::newRow("win ctrl alt enter") << "winCombo" << 13 << false << true << true
                                            << R"({"t":"key","key":"Enter","mods":["meta","ctrl","alt"]})";
        // This path names the key "Space", whereas onKey() sends it as " ".
        QTest::newRow("win space") << "winCombo" << 32 << false << false << false << R"({"t":"key","key":"Space","mods":["meta"]})";
        QTest::newRow("win 7") << "winCombo" << 55 << false << false << false << R"({"t":"key","key":"7","mods":["meta"]})";
        QTest::newRow("win page up") << "winCombo" << 33 << false << false << false << R"({"t":"key","key":"PageUp","mods":["meta"]})";
        QTest::newRow("win F1") << "winCombo" << 112 << false << false << false << "";
        QTest::newRow("win vk 0") << "winCombo" << 0 << false << false << false << "";
        QTest::newRow("alt tab") << "sysKey" << 9 << false << false << true << R"({"t":"combo","name":"alttab"})";
        // Tab on this path means alttab even when the alt flag is missing.
        QTest::newRow("tab without alt") << "sysKey" << 9 << false << false << false << R"({"t":"combo","name":"alttab"})";
        // Escape reports alt and ctrl, in that order, and leaves shift out.
        QTest::newRow("escape all flags") << "sysKey" << 27 << true << true << true << R"({"t":"key","key":"Escape","mods":["alt","ctrl"]})";
        QTest::newRow("escape no flags") << "sysKey" << 27 << false << false << false << R"({"t":"key","key":"Escape","mods":[]})";
        QTest::newRow("sys enter") << "sysKey" << 13 << false << false << true << "";
        QTest::newRow("no kind") << "" << 69 << false << false << false << "";
        QTest::newRow("other kind") << "keyDown" << 69 << false << false << false << "";
    }

    void sysKeys()
    {
        QFETCH(QString, kind);
        QFETCH(int, vk);
        QFETCH(bool, shift);
        QFETCH(bool, ctrl);
        QFETCH(bool, alt);
        QFETCH(QString, expected);
        InputFixture f;
        f.view.onSysKey(kind, vk, shift, ctrl, alt);
        QCOMPARE(f.sent(), expected.isEmpty() ? QStringList() : QStringList{expected});
    }
};

QTEST_MAIN(TestSessionInput)
#include "test_session_input.moc"
