// The SIGINT/SIGTERM handler: it leaves errno as the interrupted code had it, and a flood of
// signals that nobody reads yet never blocks it.

#include "system/quit_signals.h"

#include <QtTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace {
// Outlive the test function: a handler stuck in a blocking write never lets its thread end.
std::atomic<bool> floodDone{false};
std::atomic<bool> errnoKept{true};
} // namespace

class TestQuitSignals : public QObject {
    Q_OBJECT

private slots:
    void floodKeepsErrnoAndNeverBlocks()
    {
        int handled = 0;
        QObject context;
        kestrove::onQuitSignal(&context, [&handled] { ++handled; });
        // Far more signals than the socket holds bytes for; the event loop does not run
        // meanwhile, so nothing is read.
        std::thread([] {
            for (int i = 0; i < 100000 && errnoKept; ++i) {
                errno = EDOM;
                ::raise(SIGTERM);
                if (errno != EDOM)
                    errnoKept = false;
            }
            floodDone = true;
        }).detach();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!floodDone && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QVERIFY2(floodDone, "the signal handler blocked");
        QVERIFY(errnoKept);
        QTRY_VERIFY(handled > 0);
    }
};

QTEST_MAIN(TestQuitSignals)
#include "test_quit_signals.moc"
