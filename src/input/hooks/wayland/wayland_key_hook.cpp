#ifdef KESTROVE_HAVE_WAYLAND

#include "input/hooks/wayland/wayland_key_hook.h"

#include "core/logging.h"
#include "input/key_hook_rules.h"
#include "input/method_channel.h"
#include "input/native_key_hook.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <QtWaylandClient/QWaylandClientExtensionTemplate>
#include <qpa/qplatformnativeinterface.h>

#include "qwayland-keyboard-shortcuts-inhibit-unstable-v1.h"

#include <wayland-client-protocol.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>

namespace kestrove {

namespace {

const QString noProtocol = QStringLiteral("it offers applications no way to take them");
const QString turnedDown = QStringLiteral("it did not let this window take them");
const QString takenBack = QStringLiteral("it took them back");
const QString unanswered = QStringLiteral("it has not let this window take them");
// How long a compositor may think before its silence counts as a refusal (one may ask the user).
constexpr int answerWaitMs = 500;

void *nativeResource(const char *name, QWindow *window = nullptr)
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    if (!native)
        return nullptr;
    return window ? native->nativeResourceForWindow(name, window) : native->nativeResourceForIntegration(name);
}

// The compositor's keymap and layout state, from a wl_keyboard of our own on Qt's seat: Qt
// keeps its own to itself.
class Keymap {
public:
    Keymap() : m_context(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) { bind(); }
    ~Keymap()
    {
        release();
        xkb_context_unref(m_context);
    }
    Keymap(const Keymap &) = delete;
    Keymap &operator=(const Keymap &) = delete;

    bool ready() const { return m_keymap != nullptr; }

    // A keyboard asked for while the seat had none stays silent: ask again, now and then.
    void rebindIfSilent()
    {
        if (m_keymap || (m_sinceBind.isValid() && m_sinceBind.elapsed() < 1000))
            return;
        bind();
    }

    quint32 baseKeysym(quint32 keycode) const
    {
        if (!m_keymap)
            return 0;
        const xkb_layout_index_t layout = m_state ? xkb_state_key_get_layout(m_state, keycode) : 0;
        const xkb_keysym_t *syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(m_keymap, keycode,
                                                 layout == XKB_LAYOUT_INVALID ? 0 : layout, 0, &syms);
        if (n < 1 && layout != 0 && layout != XKB_LAYOUT_INVALID)
            n = xkb_keymap_key_get_syms_by_level(m_keymap, keycode, 0, 0, &syms);
        return n >= 1 ? syms[0] : 0;
    }

private:
    void bind()
    {
        release();
        auto *seat = static_cast<wl_seat *>(nativeResource("wl_seat"));
        // Asking a seat that never had a keyboard for one is a protocol error that ends the
        // connection (wlroots): only once Qt has one of its own.
        if (!seat || !m_context || !nativeResource("wl_keyboard"))
            return;
        m_sinceBind.start();
        m_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(m_keyboard, &listener, this);
    }

    void release()
    {
        if (m_keyboard) {
            if (wl_keyboard_get_version(m_keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
                wl_keyboard_release(m_keyboard);
            else
                wl_keyboard_destroy(m_keyboard);
            m_keyboard = nullptr;
        }
        clear();
    }

    void clear()
    {
        xkb_state_unref(m_state);
        xkb_keymap_unref(m_keymap);
        m_state = nullptr;
        m_keymap = nullptr;
    }

    static void onKeymap(void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size)
    {
        auto *self = static_cast<Keymap *>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                xkb_keymap *keymap = xkb_keymap_new_from_buffer(self->m_context, static_cast<const char *>(text),
                                                                strnlen(static_cast<const char *>(text), size),
                                                                XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
                munmap(text, size);
                if (keymap) {
                    self->clear();
                    self->m_keymap = keymap;
                    self->m_state = xkb_state_new(keymap);
                }
            }
        }
        close(fd);
    }

    static void onModifiers(void *data, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched,
                            uint32_t locked, uint32_t group)
    {
        auto *self = static_cast<Keymap *>(data);
        if (self->m_state)
            xkb_state_update_mask(self->m_state, depressed, latched, locked, 0, 0, group);
    }

    static void onEnter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
    static void onLeave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
    static void onKey(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void onRepeatInfo(void *, wl_keyboard *, int32_t, int32_t) {}

    static constexpr wl_keyboard_listener listener{onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeatInfo};

    xkb_context *m_context = nullptr;
    wl_keyboard *m_keyboard = nullptr;
    xkb_keymap *m_keymap = nullptr;
    xkb_state *m_state = nullptr;
    QElapsedTimer m_sinceBind;
};

class InhibitManager : public QWaylandClientExtensionTemplate<InhibitManager>,
                       public QtWayland::zwp_keyboard_shortcuts_inhibit_manager_v1 {
public:
    InhibitManager() : QWaylandClientExtensionTemplate<InhibitManager>(1) { initialize(); }
    ~InhibitManager() override
    {
        if (isInitialized())
            destroy();
    }
};

class Inhibitor : public QtWayland::zwp_keyboard_shortcuts_inhibitor_v1 {
public:
    Inhibitor(::zwp_keyboard_shortcuts_inhibitor_v1 *object, std::function<void(bool)> onActive)
        : QtWayland::zwp_keyboard_shortcuts_inhibitor_v1(object), m_onActive(std::move(onActive))
    {
    }
    ~Inhibitor() override { destroy(); }

protected:
    void zwp_keyboard_shortcuts_inhibitor_v1_active() override { m_onActive(true); }
    void zwp_keyboard_shortcuts_inhibitor_v1_inactive() override { m_onActive(false); }

private:
    std::function<void(bool)> m_onActive;
};

// The native side of the key hook on Wayland. While capture is on and one of the application's
// windows is active, it holds a keyboard-shortcuts inhibitor for that window's surface, so the
// compositor passes its own shortcuts to the window as ordinary keys. While the compositor
// reports the inhibitor active, the system keys among the window's key events are reported
// on the channel by the same rules as on X11 and kept from the window.
class WaylandKeyHook : public QObject {
public:
    WaylandKeyHook()
        : m_rules(sendSystemKey)
    {
        qApp->installEventFilter(this);
        m_answerWait.setSingleShot(true);
        m_answerWait.setInterval(answerWaitMs);
        connect(&m_answerWait, &QTimer::timeout, this, [this] { setRefusal(unanswered); });
        connect(qApp, &QGuiApplication::focusWindowChanged, this, &WaylandKeyHook::update);
        connect(qApp, &QGuiApplication::applicationStateChanged, this, &WaylandKeyHook::update);
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            m_capture = false;
            update();
        });
        QPointer<WaylandKeyHook> self(this);
        serveKeyHookCalls([self](bool on) {
            if (self)
                self->setCapture(on);
        });
    }

    ~WaylandKeyHook() override
    {
        qApp->removeEventFilter(this);
        drop();
    }

    const Keymap &keymap() const { return m_keymap; }

    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !receiver->isWindowType())
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (type == QEvent::KeyPress)
            m_keymap.rebindIfSilent();
        if (!m_active)
            return false;
        const quint32 code = key->nativeScanCode();
        quint32 keysym = m_keymap.baseKeysym(code);
        if (!keysym)
            keysym = key->nativeVirtualKey();
        const Qt::KeyboardModifiers m = key->modifiers();
        const SystemKeyRules::Mods mods{bool(m & Qt::ShiftModifier), bool(m & Qt::ControlModifier),
                                        bool(m & Qt::AltModifier), bool(m & Qt::MetaModifier)};
        return type == QEvent::KeyPress ? m_rules.press(code, keysym, mods, key->isAutoRepeat())
                                        : m_rules.release(code, keysym, mods, key->isAutoRepeat());
    }

private:
    void setCapture(bool on)
    {
        m_capture = on;
        update();
        if (on)
            report(); // a new screen learns the state even when it did not change
    }

    // Inhibit while capture is on and a window of ours is active; drop the inhibitor
    // otherwise, so the local desktop never stays locked behind an inactive window.
    void update()
    {
        if (m_capture && !m_manager.isActive())
            setRefusal(noProtocol);
        QWindow *window = m_capture && QGuiApplication::applicationState() == Qt::ApplicationActive
            ? QGuiApplication::focusWindow()
            : nullptr;
        auto *surface = window ? static_cast<wl_surface *>(nativeResource("surface", window)) : nullptr;
        if (surface == m_surface)
            return;
        drop();
        if (!surface)
            return;
        auto *seat = static_cast<wl_seat *>(nativeResource("wl_seat"));
        if (!m_manager.isActive() || !seat)
            return;
        m_surface = surface;
        m_inhibitor = std::make_unique<Inhibitor>(m_manager.inhibit_shortcuts(surface, seat), [this](bool active) {
            m_answerWait.stop();
            const bool wasActive = m_active;
            m_active = active;
            if (!active)
                m_rules.reset();
            qCDebug(lcKeys) << "the compositor reports the shortcut inhibitor" << (active ? "active" : "inactive");
            setRefusal(active ? QString() : wasActive ? takenBack : turnedDown);
        });
        m_answerWait.start();
    }

    void drop()
    {
        m_answerWait.stop();
        m_inhibitor.reset();
        m_surface = nullptr;
        m_active = false;
        m_rules.reset();
    }

    void setRefusal(const QString &refusal)
    {
        if (refusal == m_refusal)
            return;
        m_refusal = refusal;
        report();
    }

    void report()
    {
        MethodChannel(keyHookChannelName, ChannelSide::Native)
            .send(QStringLiteral("captureState"), QVariantMap{{QStringLiteral("refusal"), m_refusal}});
    }

    InhibitManager m_manager;
    Keymap m_keymap;
    SystemKeyRules m_rules;
    std::unique_ptr<Inhibitor> m_inhibitor;
    wl_surface *m_surface = nullptr;
    bool m_capture = false;
    bool m_active = false; // the compositor passes its shortcuts to the window
    QTimer m_answerWait;
    QString m_refusal;
};

QPointer<WaylandKeyHook> installedHook;

} // namespace

bool installWaylandKeyHook()
{
    if (installedHook)
        return true;
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return false;
    installedHook = new WaylandKeyHook;
    // Not a child of the application: children die after qApp is gone, and the hook needs it
    // (and its Wayland connection) to let go. Post routines run while both still live.
    qAddPostRoutine([] { delete installedHook.data(); });
    return true;
}

quint32 waylandBaseKeysym(quint32 keycode)
{
    return installedHook ? installedHook->keymap().baseKeysym(keycode) : 0;
}

} // namespace kestrove

#endif
