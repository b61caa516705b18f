#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrove {

// A bound on the end of the process: once armed, if the owner is not destroyed within the
// limit (a pipeline that does not stop, a thread that never finishes), the last resort runs:
// by default the process ends at once, skipping exit-time clean-up.
class ExitBound {
public:
    explicit ExitBound(std::chrono::milliseconds limit, std::function<void()> lastResort = {});
    ~ExitBound();
    ExitBound(const ExitBound &) = delete;
    ExitBound &operator=(const ExitBound &) = delete;

    void arm();

private:
    std::chrono::milliseconds m_limit;
    std::function<void()> m_lastResort;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_watch;
};

} // namespace kestrove
