#include "gui/shell/quit_coordinator.h"

#include "gui/shell/app_state.h"

#include <QCoreApplication>
#include <QTimer>

QuitCoordinator::QuitCoordinator(std::function<KestroveViewerAppState *()> findShell, QObject *parent)
    : QObject(parent), m_findShell(std::move(findShell))
{
}

void QuitCoordinator::requestQuit()
{
    if (m_ending) {
        QCoreApplication::exit(0);
        return;
    }
    m_ending = true;
    QTimer::singleShot(limitMs, qApp, [] { QCoreApplication::exit(0); });
    KestroveViewerAppState *state = m_findShell();
    if (!state) {
        QCoreApplication::exit(0);
        return;
    }
    QCoro::connect(state->onDisconnect(), qApp, [] { QCoreApplication::exit(0); });
}
