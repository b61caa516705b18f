#pragma once

namespace kestrove {
// Settings, locale, style and font for the process; call after the QGuiApplication exists
// and before any QML is loaded.
void prepareApplication();
// The names the desktop knows the program by; part of prepareApplication, and what the UI
// tests use too.
void nameApplication();
} // namespace kestrove
