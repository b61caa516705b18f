#include "input/key_layout.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#ifdef KESTROVE_HAVE_XKB
#include <X11/XKBlib.h>
#endif
#ifdef KESTROVE_HAVE_WAYLAND
#include "input/hooks/wayland/wayland_key_hook.h"
#endif
#if defined(KESTROVE_HAVE_XKB) || defined(KESTROVE_HAVE_WAYLAND)
#include <xkbcommon/xkbcommon.h>
#endif

namespace kestrove {

char32_t baseLevelCharacter(const QKeyEvent &event)
{
#ifdef KESTROVE_HAVE_WAYLAND
    // On Wayland the native scan code is the compositor keymap's key code.
    if (const quint32 sym = waylandBaseKeysym(event.nativeScanCode()))
        return char32_t(xkb_keysym_to_utf32(sym));
#endif
#ifdef KESTROVE_HAVE_XKB
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    const quint32 keycode = event.nativeScanCode();
    if (!display || keycode < 8 || keycode > 255)
        return 0;
    // On X11 the native modifiers are the event's state, whose bits 13 and 14 carry the group.
    const unsigned group = (event.nativeModifiers() >> 13) & 3;
    KeySym sym = XkbKeycodeToKeysym(display, KeyCode(keycode), int(group), 0);
    if (sym == NoSymbol && group != 0)
        sym = XkbKeycodeToKeysym(display, KeyCode(keycode), 0, 0);
    return sym == NoSymbol ? 0 : char32_t(xkb_keysym_to_utf32(xkb_keysym_t(sym)));
#else
    Q_UNUSED(event);
    return 0;
#endif
}

} // namespace kestrove
