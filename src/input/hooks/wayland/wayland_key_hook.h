#pragma once

#ifdef KESTROVE_HAVE_WAYLAND

#include <QtGlobal>

namespace kestrove {

// Installs the Wayland key hook as the native side of the key hook channel, once per
// application. Returns false where the application does not run on Qt's Wayland platform.
bool installWaylandKeyHook();

// The symbol that a key code gives at the base level of the compositor's keymap, in the layout
// that is active; 0 when unknown (not on Wayland, no keymap yet, no such key).
quint32 waylandBaseKeysym(quint32 keycode);

} // namespace kestrove

#endif
