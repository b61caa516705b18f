#include "platform/native_key_hook.h"

#ifdef KESTROVE_HAVE_X11
#include "platform/x11_key_hook.h"
#endif

namespace kestrove {

bool installNativeKeyHook()
{
#ifdef KESTROVE_HAVE_X11
    return installX11KeyHook();
#else
    return false;
#endif
}

} // namespace kestrove
