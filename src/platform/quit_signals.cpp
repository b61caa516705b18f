/*
 * Turns SIGINT and SIGTERM into an ordinary call on the Qt event loop: the signal handler writes a
 * byte to one end of a socket pair, and a notifier on the other end reads it and runs the
 * callback. Off Unix it does nothing.
 */
#include "platform/quit_signals.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kestrove {

#ifdef Q_OS_UNIX
namespace {

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop reads the byte.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}

} // namespace

void onQuitSignal(QObject *context, std::function<void()> handler)
{
    // -1 marks a pair not yet made; if making it fails, both signals keep their current action.
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [handler = std::move(handler)] {
        char byte;
        if (::read(signalPipe[1], &byte, 1) == 1)
            handler();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts are resumed where possible instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}
#else
void onQuitSignal(QObject *, std::function<void()>) {}
#endif

} // namespace kestrove
