/*
 * Sends synthetic key events, focus changes and keyboard grabs over one X connection, which the
 * constructor opens and the destructor closes. Xlib buffers requests, so XSync is what makes the
 * server process them before the test goes on. The focus calls share one window: takeFocus creates
 * it, and giveFocusBack or the destructor destroys it. ok() must be true before the other calls.
 */
#include "x11_fake_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <thread>

namespace kestrove::test {

X11FakeKeyboard::X11FakeKeyboard() : m_display(XOpenDisplay(nullptr)) {}

X11FakeKeyboard::~X11FakeKeyboard()
{
    if (!m_display)
        return;
    dropFocusWindow();
    XCloseDisplay(m_display);
}

void X11FakeKeyboard::chord(const QStringList &keysyms)
{
    QList<KeyCode> codes;
    for (const QString &name : keysyms)
        codes << XKeysymToKeycode(m_display, XStringToKeysym(name.toLatin1().constData()));
    for (KeyCode c : codes)
        XTestFakeKeyEvent(m_display, c, True, CurrentTime);
    for (auto it = codes.crbegin(); it != codes.crend(); ++it)
        XTestFakeKeyEvent(m_display, *it, False, CurrentTime);
    XSync(m_display, False);
}

void X11FakeKeyboard::hold(const QString &keysym, int ms)
{
    const KeyCode code = XKeysymToKeycode(m_display, XStringToKeysym(keysym.toLatin1().constData()));
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    // Without this sync the press could sit in Xlib's buffer during the sleep and reach the server
    // together with the release.
    XSync(m_display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    XSync(m_display, False);
}

bool X11FakeKeyboard::takeFocus()
{
    const Window root = DefaultRootWindow(m_display);
    m_window = XCreateSimpleWindow(m_display, root, 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(m_display, m_window);
    XWindowAttributes attributes{};
    // Focusing a window that is not yet viewable is a BadMatch error, so poll for up to 200 × 10
    // ms, about 2 s.
    for (int i = 0; i < 200; ++i) {
        XGetWindowAttributes(m_display, m_window, &attributes);
        if (attributes.map_state == IsViewable)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (attributes.map_state != IsViewable)
        return false;
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    XSync(m_display, False);
    return true;
}

void X11FakeKeyboard::giveFocusBack(unsigned long window)
{
    // Without a window manager nobody else would: the application's own request carries an
    // older timestamp than this client's focus change, and the server ignores it.
    XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
    // The focus has moved by now, so destroying the window does not make the server revert it.
    dropFocusWindow();
}

void X11FakeKeyboard::dropFocusWindow()
{
    if (!m_window)
        return;
    XDestroyWindow(m_display, m_window);
    XSync(m_display, False);
    // Zero means no window, which makes a second call, such as the destructor's, harmless.
    m_window = 0;
}

bool X11FakeKeyboard::canGrabKeyboard()
{
    const int status = XGrabKeyboard(m_display, DefaultRootWindow(m_display), False, GrabModeAsync, GrabModeAsync,
                                     CurrentTime);
    if (status == GrabSuccess)
        XUngrabKeyboard(m_display, CurrentTime);
    XSync(m_display, False);
    return status == GrabSuccess;
}

bool X11FakeKeyboard::holdKeyboard()
{
    // Unlike in canGrabKeyboard, a successful grab stays in place after the return.
    const int status = XGrabKeyboard(m_display, DefaultRootWindow(m_display), False, GrabModeAsync, GrabModeAsync,
                                     CurrentTime);
    XSync(m_display, False);
    return status == GrabSuccess;
}

void X11FakeKeyboard::releaseKeyboard()
{
    XUngrabKeyboard(m_display, CurrentTime);
    XSync(m_display, False);
}

} // namespace kestrove::test
