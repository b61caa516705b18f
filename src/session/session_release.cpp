#include "session/session_release.h"

#include <QPointer>
#include <algorithm>
#include <vector>

namespace kestrove {

namespace {
// Never destroyed with the program's statics: a session still here then would close its
// sockets after Qt is gone. A quit that cannot wait stops them itself (abandonReleases).
std::vector<std::unique_ptr<ViewerSession>> &releasing()
{
    static auto *sessions = new std::vector<std::unique_ptr<ViewerSession>>;
    return *sessions;
}
} // namespace

QCoro::Task<> releaseSession(std::unique_ptr<ViewerSession> owned)
{
    if (!owned)
        co_return;
    ViewerSession *session = owned.get();
    QPointer<ViewerSession> alive(session);
    releasing().push_back(std::move(owned));
    try {
        co_await session->dispose();
    } catch (...) {
        // Nobody waits for the outcome: the screen that follows is already shown.
    }
    if (!alive)
        co_return;
    auto &all = releasing();
    const auto it = std::find_if(all.begin(), all.end(), [session](const auto &s) { return s.get() == session; });
    if (it != all.end()) {
        std::unique_ptr<ViewerSession> done = std::move(*it);
        all.erase(it);
    }
}

void abandonReleases()
{
    // Taken out first: a destructor may start another release.
    std::vector<std::unique_ptr<ViewerSession>> all = std::move(releasing());
    releasing().clear();
    all.clear();
}

int sessionsBeingReleased() { return int(releasing().size()); }

} // namespace kestrove
