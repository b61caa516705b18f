#pragma once

#ifdef KESTROVE_HAVE_X11

namespace kestrove {

// Installs the X11 key hook as the native side of the key hook channel, once per
// application. Returns false where the application does not run on X11 (xcb).
bool installX11KeyHook();

} // namespace kestrove

#endif
