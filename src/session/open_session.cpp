/*
 * Opens a viewer session in steps: it resolves the digits to a host id, fetches a connect token,
 * makes the session, prepares its renderer and starts it. After each wait it checks that the
 * requester still exists and otherwise gives up with nullptr; real failures are thrown. A session
 * already made is released on each of these early exits.
 */
#include "session/open_session.h"

#include "core/errors.h"
#include "session/session_release.h"

#include <QJSEngine>

namespace kestrove {

namespace {

SessionFactory &sessionFactory()
{
    static SessionFactory factory = [](const QString &email) {
        return new ViewerSession(email);
    };
    return factory;
}

// A session that was made but never handed over is released here, in the background.
void dropSession(ViewerSession *session) { releaseSession(std::unique_ptr<ViewerSession>(session)); }

} // namespace

QCoro::Task<ViewerSession *> openSession(QPointer<QObject> requester, KestroveApi *apiPtr, QString digits,
                                         bool unattended, QString password)
{
    // Guarded because the API object may be destroyed during a wait; it is not used after the
    // session is made.
    QPointer<KestroveApi> api(apiPtr);
    ViewerSession *session = nullptr;
    try {
        const QString hostId = co_await api->lookupHostId(digits);
        if (!requester || !api)
            co_return nullptr;
        const Json tokenData = co_await api->connectToken(hostId);
        if (!requester || !api)
            co_return nullptr;
        session = sessionFactory()(api->accountEmail().value_or(QString()));
        // Keeps a QML engine from garbage-collecting the session; C++ code must release it.
        QJSEngine::setObjectOwnership(session, QJSEngine::CppOwnership);
        session->setDeviceId(digits);
        co_await session->initRenderer();
        if (!requester) {
            dropSession(session);
            co_return nullptr;
        }
        const QString mode = unattended ? QStringLiteral("unattended") : QStringLiteral("approval");
        // A password given with approval mode is not passed on.
        const std::optional<QString> pw = unattended ? std::optional<QString>(password) : std::nullopt;
        co_await session->start(tokenData, hostId, mode, pw);
        if (!requester) {
            dropSession(session);
            co_return nullptr;
        }
        // A session that could not start is not handed over: its failure is the caller's to show.
        if (const std::optional<QString> failure = session->startFailure())
            throw TextError(*failure);
    } catch (...) {
        // Null when a request failed before the session was made.
        if (session)
            dropSession(session);
        throw;
    }
    co_return session;
}

void setSessionFactory(SessionFactory factory) { sessionFactory() = std::move(factory); }

} // namespace kestrove
