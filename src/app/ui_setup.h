#pragma once

namespace kestrove {
// Settings, locale, style and font for the process; call after the QGuiApplication exists
// and before any QML is loaded.
void prepareApplication();
} // namespace kestrove
