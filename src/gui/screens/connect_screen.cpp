/*
 * Keeps the connect screen's input, busy flag and error, and runs the connection attempt.
 * connectToHost launches connectAsync, which checks the Device ID, marks the screen busy and
 * awaits openSession; the outcome is either an error text or the connected signal carrying the
 * session. Setters signal only real changes.
 */
#include "gui/screens/connect_screen.h"

#include "core/errors.h"
#include "streaming/webrtc/webrtc.h"
#include "session/open_session.h"


using kestrove::ViewerSession;

// The WebRTC stack gets ready while the user types the Device ID.
ConnectScreenState::ConnectScreenState(QObject *parent) : QObject(parent) { kestrove::WebRtcFactory::real().prewarm(); }

void ConnectScreenState::setSessionFactory(SessionFactory factory) { kestrove::setSessionFactory(std::move(factory)); }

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
    // Compared before the assignments below overwrite the old values; the signals wait until both
    // members are updated.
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
    // Only ASCII digits count, so "12-345 6789" is accepted as "123456789", while eight digits end
    // in the error below.
    for (QChar c : m_deviceId)
        if (c >= u'0' && c <= u'9')
            digits.append(c);
    if (digits.size() != 9) {
        // Passing m_busy back changes the error text alone.
        setBusyAndError(m_busy, QStringLiteral("Enter the 9-digit Device ID"));
        co_return;
    }
    if (!m_api)
        co_return;
    setBusyAndError(true, std::nullopt);

    // The screen may be destroyed while openSession runs; the error handler then finds self null
    // and touches no member.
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
