#pragma once

#include <QString>

namespace kestrove {

// The method channel between the app (KeyCapture) and the native key hook.
inline const QString keyHookChannelName = QStringLiteral("kestrove/keyhook");

// Installs the native side of the key hook channel for the running application, where this
// platform has one (X11 today). Call once the QGuiApplication exists. Returns whether a hook
// is installed; without one, the app's "setCapture" calls find no handler.
bool installNativeKeyHook();

} // namespace kestrove
