#ifdef KESTROVE_HAVE_WAYLAND

// wayland-scanner's interface tables are C and this project enables no C compiler: they are
// built here as C++, after the header that gives them external C linkage.
#include "wayland-keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"
// Inside one program an exported table is no different; GCC 14 warns that the attribute is
// ignored on a table whose header declared it first.
#undef WL_EXPORT
#define WL_EXPORT
extern "C" {
#include "wayland-keyboard-shortcuts-inhibit-unstable-v1-protocol.c"
}

#endif
