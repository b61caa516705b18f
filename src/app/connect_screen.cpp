/*
 * Turns a typed Device ID into a started session. connectAsync reduces the text to digits and
 * awaits openSession, which looks up the host, fetches the token data, makes a session through the
 * replaceable factory, prepares its renderer and starts it. The finished session is handed on with
 * the connected signal. The screen can be destroyed during an await, so openSession watches it
 * through a QPointer and gives a session nobody waits for to dropSession.
 */
#include "connect_screen.h"

#include "common/errors.h"
#include "platform/webrtc.h"

#include <QQmlEngine>

using kestrove::ViewerSession;

namespace {

ConnectScreenState::SessionFactory &sessionFactory()
{
    // Built on first use and returned by reference, so setSessionFactory can replace it; sessions
    // already made are not affected.
    static ConnectScreenState::SessionFactory factory = [](const QString &email) {
        return new ViewerSession(email);
    };
    return factory;
}

// A session that was made but never handed over is released here, in the background.
QCoro::Task<> dropSession(ViewerSession *session)
{
    // Held in the coroutine frame, the session lives until dispose has finished and is then
    // deleted, also when dispose throws.
    std::unique_ptr<ViewerSession> owned(session);
    try {
        co_await owned->dispose();
    } catch (...) {
    }
}

} // namespace

QCoro::Task<ViewerSession *> kestrove::openSession(QPointer<QObject> requester, KestroveApi *apiPtr, QString digits,
                                                   bool unattended, QString password)
{
    QPointer<KestroveApi> api(apiPtr);
    ViewerSession *session = nullptr;
    try {
        const QString hostId = co_await api->lookupHostId(digits);
        // Either object may be gone after the await. A null result, unlike an exception, brings up
        // no error text.
        if (!requester || !api)
            co_return nullptr;
        const Json tokenData = co_await api->connectToken(hostId);
        if (!requester || !api)
            co_return nullptr;
        session = sessionFactory()(api->accountEmail().value_or(QString()));
        QQmlEngine::setObjectOwnership(session, QQmlEngine::CppOwnership);
        session->setDeviceId(digits);
        co_await session->initRenderer();
        if (!requester) {
            dropSession(session);
            co_return nullptr;
        }
        const QString mode = unattended ? QStringLiteral("unattended") : QStringLiteral("approval");
        // In approval mode a password still in the field is not passed on.
        const std::optional<QString> pw = unattended ? std::optional<QString>(password) : std::nullopt;
        co_await session->start(tokenData, hostId, mode, pw);
        if (!requester) {
            dropSession(session);
            co_return nullptr;
        }
    } catch (...) {
        // A failed lookup or token request leaves session null; a failure after the factory call
        // has a session to release before the error goes on to the caller.
        if (session)
            dropSession(session);
        throw;
    }
    co_return session;
}

// The WebRTC stack gets ready while the user types the Device ID.
ConnectScreenState::ConnectScreenState(QObject *parent) : QObject(parent) { kestrove::WebRtcFactory::real().prewarm(); }

void ConnectScreenState::setSessionFactory(SessionFactory factory) { sessionFactory() = std::move(factory); }

void ConnectScreenState::setApi(kestrove::KestroveApi *api)
{
    if (m_api == api)
        return;
    m_api = api;
    emit apiChanged();
}

void ConnectScreenState::setDeviceId(const QString &text)
{
    if (m_deviceId == text)
        return;
    m_deviceId = text;
    emit deviceIdChanged();
}

void ConnectScreenState::setPassword(const QString &text)
{
    if (m_password == text)
        return;
    m_password = text;
    emit passwordChanged();
}

void ConnectScreenState::setUnattended(bool on)
{
    if (m_unattended == on)
        return;
    m_unattended = on;
    emit unattendedChanged();
}

void ConnectScreenState::setBusyAndError(bool busy, std::optional<QString> error)
{
    // Both members are set before either signal goes out, so a slot on busyChanged already reads
    // the new error.
    const bool busyChanges = m_busy != busy;
    const bool errorChanges = m_error != error;
    m_busy = busy;
    m_error = std::move(error);
    if (busyChanges)
        emit busyChanged();
    if (errorChanges)
        emit errorChanged();
}

void ConnectScreenState::connectToHost()
{
    QCoro::connect(connectAsync(), this, [] {});
}

QCoro::Task<> ConnectScreenState::connectAsync()
{
    QString digits;
    // Separators are dropped: "123 456-789" gives "123456789", which passes the length check
    // below.
    for (QChar c : m_deviceId)
        if (c >= u'0' && c <= u'9')
            digits.append(c);
    if (digits.size() != 9) {
        setBusyAndError(m_busy, QStringLiteral("Enter the 9-digit Device ID"));
        co_return;
    }
    if (!m_api)
        co_return;
    setBusyAndError(true, std::nullopt);

    QPointer<ConnectScreenState> self(this);
    ViewerSession *session = nullptr;
    try {
        session = co_await kestrove::openSession(QPointer<QObject>(this), m_api, digits, m_unattended, m_password);
    } catch (const std::exception &e) {
        if (self)
            self->setBusyAndError(false, kestrove::errorText(e));
        co_return;
    }
    if (!session)
        co_return;
    // The shell takes the session and replaces this screen; nothing may touch `this` after.
    emit connected(session);
}
