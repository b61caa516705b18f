#pragma once

#include "session/viewer_session.h"

#include <memory>
#include <qcoro/qcorotask.h>

namespace kestrove {

// Disposes of a session in the background. The session is kept here, not in the waiting
// coroutine, until its disposal ends, so that a quit that cannot wait still reaches it.
QCoro::Task<> releaseSession(std::unique_ptr<ViewerSession> session);

// Destroys every session still being released, at once: their pipelines and network threads
// stop before the process exits. Their disposals are abandoned.
void abandonReleases();

// How many sessions are being released.
int sessionsBeingReleased();

} // namespace kestrove
