/*
 * Holds the API client and the current session, and derives the visible screen from them. Sessions
 * arrive through onConnected or reconnectAsync and leave by being moved out of m_session, so the
 * interface lets go of them before their slow release is awaited. After a wait, reconnectAsync
 * checks that its starting session is still current before it changes any state.
 */
#include "gui/shell/app_state.h"

#include "core/allocator.h"
#include "core/errors.h"
#include "session/open_session.h"
#include "session/session_release.h"

#include <QQmlEngine>

KestroveViewerAppState::KestroveViewerAppState(QObject *parent)
    : QObject(parent), m_api(std::make_unique<kestrove::KestroveApi>())
{
    QQmlEngine::setObjectOwnership(m_api.get(), QQmlEngine::CppOwnership);
    chooseScreen();
}

KestroveViewerAppState::~KestroveViewerAppState() = default;

// A session takes precedence over the cookie, and without either the login screen shows.
void KestroveViewerAppState::chooseScreen()
{
    Screen next = LoginScreen;
    if (m_session)
        next = SessionView;
    else if (m_api->hasSessionCookie())
        next = ConnectScreen;
    if (next != m_screen) {
        m_screen = next;
        emit screenChanged();
    }
}

void KestroveViewerAppState::onSignedIn() { chooseScreen(); }

void KestroveViewerAppState::onConnected(kestrove::ViewerSession *session)
{
    if (!session)
        return;
    // m_session becomes the sole owner: a remaining parent could delete the session a second time,
    // and CppOwnership keeps the QML engine from collecting it.
    session->setParent(nullptr);
    QQmlEngine::setObjectOwnership(session, QQmlEngine::CppOwnership);
    m_session.reset(session);
    setReconnect(false, {});
    emit sessionChanged();
    chooseScreen();
}

QCoro::Task<> KestroveViewerAppState::onDisconnect()
{
    // Moving the session out first means that listeners to sessionChanged already read null.
    std::unique_ptr<kestrove::ViewerSession> old = std::move(m_session);
    setReconnect(false, {});
    if (old)
        emit sessionChanged();
    chooseScreen();
    if (!old)
        co_return;
    co_await release(std::move(old));
}

QCoro::Task<> KestroveViewerAppState::release(std::unique_ptr<kestrove::ViewerSession> session)
{
    co_await kestrove::releaseSession(std::move(session));
    kestrove::giveBackFreedMemory();
}

void KestroveViewerAppState::setReconnect(bool busy, const QString &error)
{
    if (m_reconnecting == busy && m_reconnectError == error)
        return;
    m_reconnecting = busy;
    m_reconnectError = error;
    emit reconnectChanged();
}

void KestroveViewerAppState::reconnect()
{
    QCoro::connect(reconnectAsync(), this, [] {});
}

QCoro::Task<> KestroveViewerAppState::reconnectAsync()
{
    if (!m_session || m_reconnecting || m_session->deviceId().isEmpty())
        co_return;
    // The wait below may outlive both objects, so they are held by QPointer, and the password is
    // copied beforehand.
    QPointer<kestrove::ViewerSession> from = m_session.get();
    // A password the host refused has been dropped: the new session asks for approval instead.
    const bool unattended = from->startMode() == u"unattended" && from->unattendedPassword().has_value();
    const QString password = from->unattendedPassword().value_or(QString());
    setReconnect(true, {});
    QPointer<KestroveViewerAppState> self(this);
    kestrove::ViewerSession *next = nullptr;
    try {
        next = co_await kestrove::openSession(QPointer<QObject>(this), m_api.get(), from->deviceId(), unattended, password);
    } catch (const std::exception &e) {
        // A failure is recorded only for the session that is still current; after a disconnect the
        // reconnect state has already been cleared.
        if (self && from && m_session.get() == from)
            setReconnect(false, kestrove::errorText(e));
        co_return;
    }
    if (!next)
        co_return;
    // The old session was left meanwhile (Back, Disconnect): the new one is not wanted.
    if (!self || !from || m_session.get() != from) {
        co_await release(std::unique_ptr<kestrove::ViewerSession>(next));
        co_return;
    }
    // The session screen ends with the old session and starts afresh with the new one.
    std::unique_ptr<kestrove::ViewerSession> old = std::move(m_session);
    // Signalled while session() is null, and again below with the new one. chooseScreen runs only
    // after both, so the screen value never drops to ConnectScreen in between.
    emit sessionChanged();
    next->setParent(nullptr);
    m_session.reset(next);
    setReconnect(false, {});
    emit sessionChanged();
    chooseScreen();
    co_await release(std::move(old));
}

void KestroveViewerAppState::disconnect()
{
    QCoro::connect(onDisconnect(), this, [] {});
}
