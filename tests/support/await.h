/*
 * Lets plain test code wait for a coroutine. The await functions start a wrapper coroutine that
 * awaits the task, stores its outcome, sets a done flag and quits the event loop, while spin runs
 * that loop until then or until the time is up. The flag, the result slot and the loop are locals
 * of await, which the wrapper reaches through pointers.
 */
#pragma once

// Runs a task to completion in a nested event loop and returns its result or rethrows its
// exception. (QCoro::waitFor never returns when the task throws.)

#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kestrove::test {

namespace detail {
template <typename T>
QCoro::Task<> runTo(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error, bool *done, QEventLoop *loop)
{
    try {
        *out = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> runTo(QCoro::Task<> task, std::exception_ptr *error, bool *done, QEventLoop *loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline void spin(bool &done, QEventLoop &loop, int timeoutMs)
{
    // A task that never suspends is finished by now. Its quit() came before exec() and has no
    // effect on it, so entering the loop would wait out the whole timeout.
    if (done)
        return;
    QTimer::singleShot(timeoutMs, &loop, [&loop] { loop.exit(1); });
    // Only the timer exits with 1. The done check still accepts a task that finished in the same
    // turn as the timer.
    if (loop.exec() != 0 && !done)
        throw std::runtime_error("test: task did not finish in time");
}
} // namespace detail

template <typename T>
T await(QCoro::Task<T> task, int timeoutMs = 60000)
{
    QEventLoop loop;
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    detail::runTo(std::move(task), &out, &error, &done, &loop);
    detail::spin(done, loop, timeoutMs);
    if (error)
        std::rethrow_exception(error);
    // The slot is filled here: the only path that leaves it empty stores an exception, rethrown
    // above.
    return std::move(*out);
}

inline void await(QCoro::Task<> task, int timeoutMs = 60000)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    detail::runTo(std::move(task), &error, &done, &loop);
    detail::spin(done, loop, timeoutMs);
    if (error)
        std::rethrow_exception(error);
}

} // namespace kestrove::test
