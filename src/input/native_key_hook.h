#pragma once

#include <QString>

namespace kestrove {

// The method channel between the app (KeyCapture) and the native key hook.
inline const QString keyHookChannelName = QStringLiteral("kestrove/keyhook");

// Installs the native side of the key hook channel for the running application, where its
// platform has one (X11 or Wayland, chosen from the platform Qt runs on). Call once the
// QGuiApplication exists. Returns whether a hook is installed; without one, the app's
// "setCapture" calls find no handler.
//
// Besides the "sysKey" reports, a hook tells the app whether the desktop lets it hold the
// system keys: "captureState" with {"refusal": why not, or "" when nothing was refused}.
bool installNativeKeyHook();

} // namespace kestrove
