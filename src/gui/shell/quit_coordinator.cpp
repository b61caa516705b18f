/*
 * Ends the program once, after the session's release, at the time limit, or on a second request,
 * whichever comes first. All of these routes meet in finish.
 */
#include "gui/shell/quit_coordinator.h"

#include "gui/shell/app_state.h"
#include "session/session_release.h"

#include <QCoreApplication>
#include <QPointer>

QuitCoordinator::QuitCoordinator(std::function<KestroveViewerAppState *()> findShell, Exit exit, int limitMs,
                                 QObject *parent)
    : QObject(parent), m_findShell(std::move(findShell)), m_exit(std::move(exit))
{
    if (!m_exit)
        m_exit = [](int code) { QCoreApplication::exit(code); };
    m_bound.setSingleShot(true);
    m_bound.setInterval(limitMs);
    connect(&m_bound, &QTimer::timeout, this, &QuitCoordinator::finish);
}

void QuitCoordinator::requestQuit()
{
    if (m_ending) {
        finish();
        return;
    }
    m_ending = true;
    // The limit starts before the disconnect, so it covers the whole wait.
    m_bound.start();
    KestroveViewerAppState *state = m_findShell();
    if (!state) {
        finish();
        return;
    }
    QPointer<QuitCoordinator> self(this);
    QCoro::connect(state->onDisconnect(), this, [self] {
        if (self)
            self->finish();
    });
}

void QuitCoordinator::finish()
{
    if (m_finished)
        return;
    // Set before the exit call, so a late timeout or completed disconnect cannot exit twice.
    m_finished = true;
    m_bound.stop();
    kestrove::abandonReleases();
    m_exit(0);
}
