/*
 * Runs a watchdog thread that sleeps on a condition variable until the destructor sets the
 * finished flag or the limit passes, and calls the last resort in the second case.
 */
#include "system/exit_bound.h"

#include <cstdio>
#include <cstdlib>

namespace kestrove {

ExitBound::ExitBound(std::chrono::milliseconds limit, std::function<void()> lastResort)
    : m_limit(limit), m_lastResort(std::move(lastResort))
{
    if (!m_lastResort)
        m_lastResort = [] {
            std::fputs("kestrove-viewer: the clean-up at exit did not end in time; exiting now\n", stderr);
            std::_Exit(0);
        };
}

void ExitBound::arm()
{
    // A second call leaves the first deadline running; assigning to a joinable std::thread would
    // terminate the process.
    if (m_watch.joinable())
        return;
    m_watch = std::thread([this] {
        std::unique_lock lock(m_mutex);
        // The predicate handles spurious wake-ups and a flag that was set before the wait began.
        if (!m_done.wait_for(lock, m_limit, [this] { return m_finished; }))
            m_lastResort();
    });
}

ExitBound::~ExitBound()
{
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_done.notify_all();
    // The thread uses the mutex and the flag, so it has to end before the members are destroyed.
    if (m_watch.joinable())
        m_watch.join();
}

} // namespace kestrove
