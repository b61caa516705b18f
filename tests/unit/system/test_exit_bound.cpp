// The bound on the process's end: the last resort runs only when the owner outlives the limit
// after being armed.

#include "system/exit_bound.h"

#include <QtTest>
#include <atomic>

using namespace kestrove;

class TestExitBound : public QObject {
    Q_OBJECT
private slots:
    void lastResort_data()
    {
        QTest::addColumn<bool>("armed");
        QTest::addColumn<int>("endAfterMs");
        QTest::addColumn<bool>("fired");
        QTest::newRow("never armed") << false << 300 << false;
        QTest::newRow("ends in time") << true << 0 << false;
        QTest::newRow("overruns") << true << 300 << true;
    }

    void lastResort()
    {
        QFETCH(bool, armed);
        QFETCH(int, endAfterMs);
        QFETCH(bool, fired);
        std::atomic<bool> ran = false;
        {
            ExitBound bound(std::chrono::milliseconds(100), [&ran] { ran = true; });
            if (armed)
                bound.arm();
            QTest::qWait(endAfterMs);
        }
        QCOMPARE(ran.load(), fired);
    }
};

QTEST_GUILESS_MAIN(TestExitBound)
#include "test_exit_bound.moc"
