#pragma once

#include "service/kestrove_api.h"
#include "session/viewer_session.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <qcoro/qcorotask.h>

namespace kestrove {

// Turns the nine digits of a Device ID into a started session: looks up the host, gets a connect
// token, makes the session and starts it. Returns null, with nothing left running, when
// `requester` is gone by the time the session would be handed over; throws on failure, a
// session that failed to start included (with the text after its "error: " status).
QCoro::Task<ViewerSession *> openSession(QPointer<QObject> requester, KestroveApi *api, QString digits,
                                         bool unattended, QString password);

// How sessions are made; tests substitute sessions on fake platform layers.
using SessionFactory = std::function<ViewerSession *(const QString &email)>;
void setSessionFactory(SessionFactory factory);

} // namespace kestrove
