/*
 * Picks the hook that matches Qt's platform plugin from those compiled in; on other platforms it
 * installs nothing and returns false.
 */
#include "input/native_key_hook.h"

#include <QGuiApplication>

#ifdef KESTROVE_HAVE_X11
#include "input/hooks/x11/x11_key_hook.h"
#endif
#ifdef KESTROVE_HAVE_WAYLAND
#include "input/hooks/wayland/wayland_key_hook.h"
#endif

namespace kestrove {

bool installNativeKeyHook()
{
    const QString platform = QGuiApplication::platformName();
#ifdef KESTROVE_HAVE_WAYLAND
    // A prefix test, so "wayland-egl" matches as well.
    if (platform.startsWith(QLatin1String("wayland")))
        return installWaylandKeyHook();
#endif
#ifdef KESTROVE_HAVE_X11
    if (platform == QLatin1String("xcb"))
        return installX11KeyHook();
#endif
    Q_UNUSED(platform);
    return false;
}

} // namespace kestrove
