#ifdef KESTROVE_HAVE_X11

#include "input/hooks/x11/x11_key_hook.h"

#include "input/key_hook_rules.h"
#include "input/method_channel.h"
#include "input/native_key_hook.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <vector>

namespace kestrove {

namespace {

// The native side of the key hook on X11. While capture is on and one of the application's
// windows is active, it holds an active keyboard grab on that window with owner events, so
// every key still reaches the window through Qt, and no other client (the window manager
// included) sees any. From Qt's event stream it takes the Super key and what is struck with
// it, Tab with Alt, and Escape with Alt or Control, and reports them on the channel; every
// other key goes on to Qt untouched.
class X11KeyHook : public QObject, public QAbstractNativeEventFilter {
public:
    explicit X11KeyHook(xcb_connection_t *connection) : m_connection(connection), m_rules(sendSystemKey)
    {
        qApp->installNativeEventFilter(this);
        connect(qApp, &QGuiApplication::focusWindowChanged, this, &X11KeyHook::update);
        connect(qApp, &QGuiApplication::applicationStateChanged, this, &X11KeyHook::update);
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            m_capture = false;
            update();
        });
        QPointer<X11KeyHook> self(this);
        serveKeyHookCalls([self](bool on) {
            if (self)
                self->setCapture(on);
        });
    }

    ~X11KeyHook() override
    {
        qApp->removeNativeEventFilter(this);
        ungrab();
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (m_grabbed == XCB_NONE || eventType != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            loadKeymap();
            return false;
        }
        if (type == XCB_KEY_PRESS)
            return onPress(*reinterpret_cast<xcb_key_press_event_t *>(event));
        if (type == XCB_KEY_RELEASE)
            return onRelease(*reinterpret_cast<xcb_key_release_event_t *>(event));
        return false;
    }

private:
    void setCapture(bool on)
    {
        // Through XWayland a grab holds only the other X clients' keys, never the Wayland
        // compositor's shortcuts: nothing is grabbed, and the app is told why.
        if (on && onWaylandDesktop()) {
            MethodChannel(keyHookChannelName, ChannelSide::Native)
                .send(QStringLiteral("captureState"),
                      QVariantMap{{QStringLiteral("refusal"),
                                   QStringLiteral("this window runs through XWayland, whose grabs cannot take them")}});
            return;
        }
        m_capture = on;
        m_grabRefused = false;
        m_switching = true;
        update();
        m_switching = false;
        if (on)
            reportState();
    }

    void reportState()
    {
        MethodChannel(keyHookChannelName, ChannelSide::Native)
            .send(QStringLiteral("captureState"),
                  QVariantMap{{QStringLiteral("refusal"), m_grabRefused ? grabRefusal() : QString()}});
    }

    static QString grabRefusal() { return QStringLiteral("another program holds the keyboard"); }

    static bool onWaylandDesktop()
    {
        return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
            || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
    }

    // Grab while capture is on and a window of ours is active; release otherwise, so the
    // local desktop never stays locked behind an inactive window.
    void update()
    {
        QWindow *window = m_capture && QGuiApplication::applicationState() == Qt::ApplicationActive
            ? QGuiApplication::focusWindow()
            : nullptr;
        const xcb_window_t target = window ? xcb_window_t(window->winId()) : XCB_NONE;
        if (target == m_grabbed)
            return;
        ungrab();
        if (target != XCB_NONE)
            grab(target);
    }

    void grab(xcb_window_t window)
    {
        auto cookie = xcb_grab_keyboard(m_connection, 1, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                        XCB_GRAB_MODE_ASYNC);
        xcb_grab_keyboard_reply_t *reply = xcb_grab_keyboard_reply(m_connection, cookie, nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        // Another client holds the keyboard: the app is told, and the next activation tries again.
        if (m_grabRefused == ok) {
            m_grabRefused = !ok;
            if (!m_switching)
                reportState();
        }
        if (!ok)
            return;
        m_grabbed = window;
        loadKeymap();
    }

    void ungrab()
    {
        if (m_grabbed == XCB_NONE)
            return;
        xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
        // A round trip: once the answer to "setCapture" false leaves, the keyboard is free.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        m_grabbed = XCB_NONE;
        m_rules.reset();
    }

    void loadKeymap()
    {
        m_keysyms.clear();
        m_altMask = 0;
        const xcb_setup_t *setup = xcb_get_setup(m_connection);
        m_minKeycode = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto *map = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr);
        if (map) {
            const int per = map->keysyms_per_keycode;
            const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
            m_keysyms.resize(count, XCB_NO_SYMBOL);
            for (int i = 0; per > 0 && i < count && (i + 1) * per <= xcb_get_keyboard_mapping_keysyms_length(map); ++i)
                m_keysyms[i] = syms[i * per];
            std::free(map);
        }
        auto *mods = xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr);
        if (mods) {
            const int per = mods->keycodes_per_modifier;
            const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(mods);
            for (int mod = 0; mod < 8; ++mod)
                for (int i = 0; i < per; ++i) {
                    const xcb_keysym_t ks = keysym(codes[mod * per + i]);
                    if (ks == XK_Alt_L || ks == XK_Alt_R)
                        m_altMask |= uint16_t(1u << mod);
                }
            std::free(mods);
        }
        if (!m_altMask)
            m_altMask = XCB_MOD_MASK_1;
    }

    xcb_keysym_t keysym(xcb_keycode_t code) const
    {
        const int i = int(code) - int(m_minKeycode);
        return i >= 0 && i < int(m_keysyms.size()) ? m_keysyms[size_t(i)] : XCB_NO_SYMBOL;
    }

    bool onPress(const xcb_key_press_event_t &e) { return m_rules.press(e.detail, keysym(e.detail), mods(e.state)); }
    bool onRelease(const xcb_key_release_event_t &e) { return m_rules.release(e.detail, keysym(e.detail), mods(e.state)); }

    // Super is never taken from the state: under the grab the rules see every Super key event.
    SystemKeyRules::Mods mods(uint16_t state) const
    {
        return {bool(state & XCB_MOD_MASK_SHIFT), bool(state & XCB_MOD_MASK_CONTROL), bool(state & m_altMask), false};
    }

    xcb_connection_t *m_connection;
    bool m_capture = false;
    bool m_grabRefused = false; // the last grab failed
    bool m_switching = false;   // inside setCapture, which reports once at its end
    xcb_window_t m_grabbed = XCB_NONE;

    std::vector<xcb_keysym_t> m_keysyms; // unshifted symbol per keycode
    xcb_keycode_t m_minKeycode = 0;
    uint16_t m_altMask = 0;

    SystemKeyRules m_rules;
};

QPointer<X11KeyHook> installedHook;

} // namespace

bool installX11KeyHook()
{
    if (installedHook)
        return true;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    installedHook = new X11KeyHook(x11->connection());
    // Not a child of the application: children die after qApp is gone, and the hook needs
    // it (and its X connection) to let go. Post routines run while both still live.
    qAddPostRoutine([] { delete installedHook.data(); });
    return true;
}

} // namespace kestrove

#endif
