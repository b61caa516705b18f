/*
 * Defines the log categories; the QtWarningMsg threshold keeps info messages off as well as debug
 * ones.
 */
#include "core/logging.h"

Q_LOGGING_CATEGORY(lcApi, "kestrove.api", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSignIn, "kestrove.signin", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSession, "kestrove.session", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWebRtc, "kestrove.webrtc", QtWarningMsg)
Q_LOGGING_CATEGORY(lcKeys, "kestrove.keys", QtWarningMsg)
