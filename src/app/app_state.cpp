/*
 * Holds the API object and the current session, and derives from them which of three screens
 * shows. Sign-in, connection and disconnection each end in chooseScreen, so the screen follows
 * from that state and is not set directly.
 */
#include "app_state.h"

#include <QQmlEngine>

KestroveViewerAppState::KestroveViewerAppState(QObject *parent)
    : QObject(parent), m_api(std::make_unique<kestrove::KestroveApi>())
{
    QQmlEngine::setObjectOwnership(m_api.get(), QQmlEngine::CppOwnership);
    chooseScreen();
}

KestroveViewerAppState::~KestroveViewerAppState() = default;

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
    // m_session becomes the sole owner; a QObject parent would delete the session as well.
    session->setParent(nullptr);
    QQmlEngine::setObjectOwnership(session, QQmlEngine::CppOwnership);
    m_session.reset(session);
    emit sessionChanged();
    chooseScreen();
}

QCoro::Task<> KestroveViewerAppState::onDisconnect()
{
    // Emptying the member first lets chooseScreen leave the session view before the release is
    // awaited; the coroutine frame keeps the session alive until dispose ends.
    std::unique_ptr<kestrove::ViewerSession> old = std::move(m_session);
    if (old)
        emit sessionChanged();
    chooseScreen();
    if (!old)
        co_return;
    try {
        co_await old->dispose();
    } catch (...) {
        // The connect screen is already shown; a failed release reaches nobody.
    }
}

void KestroveViewerAppState::disconnect()
{
    QCoro::connect(onDisconnect(), this, [] {});
}
