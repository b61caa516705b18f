#pragma once

#include <QKeyEvent>

namespace kestrove {

// The character that the event's physical key gives at the base level of the keyboard layout
// (no Shift, no AltGr) in the layout group that was active, or 0 when the platform cannot tell
// or the key gives no character there.
char32_t baseLevelCharacter(const QKeyEvent &event);

} // namespace kestrove
