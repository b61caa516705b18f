/*
 * Picks the key hook by the Qt platform plugin in use, among those compiled in, and reports false
 * when none matches.
 */
#include "platform/native_key_hook.h"

#include <QGuiApplication>

#ifdef KESTROVE_HAVE_X11
#include "platform/x11_key_hook.h"
#endif
#ifdef KESTROVE_HAVE_WAYLAND
#include "platform/wayland_key_hook.h"
#endif

namespace kestrove {

bool installNativeKeyHook()
{
    const QString platform = QGuiApplication::platformName();
#ifdef KESTROVE_HAVE_WAYLAND
    if (platform.startsWith(QLatin1String("wayland")))
        return installWaylandKeyHook();
#endif
#ifdef KESTROVE_HAVE_X11
    if (platform == QLatin1String("xcb"))
        return installX11KeyHook();
#endif
    // With neither macro defined, nothing else reads it.
    Q_UNUSED(platform);
    return false;
}

} // namespace kestrove
