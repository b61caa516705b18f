#pragma once

// What the fuzz targets share: one application object for the whole run, and a bounded spin
// of its event loop.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <qcoro/qcorotask.h>

namespace kestrove::fuzz {

inline void initApplication(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own warnings about malformed input would flood the fuzzer's output.
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    static QCoreApplication app(*argc, *argv);
}

// Runs the event loop until `done` holds or `ms` have passed.
template <typename F>
bool spinUntil(F done, int ms = 2000)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs `task` to its end, whatever it throws. An input that keeps it waiting for 10 s is a
// finding (a hang), reported as a crash with that input.
template <typename T>
void runToEnd(QCoro::Task<T> task)
{
    bool done = false;
    [](QCoro::Task<T> t, bool *out) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
        *out = true;
    }(std::move(task), &done);
    if (!spinUntil([&] { return done; }, 10000)) {
        std::fprintf(stderr, "the operation did not end within 10 s\n");
        std::abort();
    }
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

} // namespace kestrove::fuzz
