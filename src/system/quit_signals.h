#pragma once

#include <QObject>
#include <functional>

namespace kestrove {

// Runs `handler` on the event loop of `context` each time the process is asked to end by
// SIGINT or SIGTERM (a no-op where there are no such signals).
void onQuitSignal(QObject *context, std::function<void()> handler);

} // namespace kestrove
