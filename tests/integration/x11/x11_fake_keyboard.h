#pragma once

// A second X client for the tests: strikes keys through XTest and can take the focus away
// from the application with a window of its own. Kept apart so that Xlib's macros stay out
// of the Qt code.

#include <QString>
#include <QStringList>

struct _XDisplay;

namespace kestrove::test {

class X11FakeKeyboard {
public:
    X11FakeKeyboard();
    ~X11FakeKeyboard();
    bool ok() const { return m_display != nullptr; }

    // Presses the keys (keysym names such as "Super_L", "e", "Tab") in order and releases them
    // in reverse order.
    void chord(const QStringList &keysyms);

    // Holds one key down for `ms` milliseconds, long enough for the server to repeat it.
    void hold(const QString &keysym, int ms);

    // Maps a window of this client and gives it the input focus; false if it failed.
    bool takeFocus();
    // Hands the focus to `window` (of any client) and destroys this client's window.
    void giveFocusBack(unsigned long window);
    void dropFocusWindow();

    // Whether this client could grab the keyboard right now (it ungrabs at once).
    bool canGrabKeyboard();
    // Holds the keyboard as another program would, until released; false if it failed.
    bool holdKeyboard();
    void releaseKeyboard();

private:
    ::_XDisplay *m_display = nullptr;
    unsigned long m_window = 0;
};

} // namespace kestrove::test
