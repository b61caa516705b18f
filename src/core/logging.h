#pragma once

// Logging categories, one per layer. Warnings are on and debug is off by default; both can
// be switched with QT_LOGGING_RULES, e.g. "kestrove.*.debug=true". Never log a password,
// cookie, token or TURN credential: say what happened, not with what.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApi)      // kestrove.api
Q_DECLARE_LOGGING_CATEGORY(lcSignIn)   // kestrove.signin
Q_DECLARE_LOGGING_CATEGORY(lcSession)  // kestrove.session
Q_DECLARE_LOGGING_CATEGORY(lcWebRtc)   // kestrove.webrtc
Q_DECLARE_LOGGING_CATEGORY(lcKeys)     // kestrove.keys
