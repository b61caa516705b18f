/*
 * Drives KeyCapture through its method channel with the test playing the native side. Key reports
 * go from callFromNative() over the channel to the handler KeyCapture installed, which checks the
 * argument and calls the recorder, and that appends to reports. setCapture() runs the other way,
 * to whatever handler a test puts on native. Handlers belong to the channel name and not to one
 * object, so the latest KeyCapture receives the calls, and handlers left on native have to be
 * cleared between tests.
 */
#include "input/key_capture.h"
#include "input/method_channel.h"
#include "support/await.h"

#include <QtTest>
#include <cmath>
#include <limits>
#include <memory>

using namespace kestrove;
using kestrove::test::await;

namespace {

// One call of the system key callback, kept as a value so that QCOMPARE can check all five
// arguments at once.
struct Report {
    QString kind;
    int vk;
    bool shift, ctrl, alt;
    bool operator==(const Report &) const = default;
};

// Builds an argument as the native side would send it. A key given twice keeps its last value.
QVariantMap keyMap(std::initializer_list<std::pair<const char *, QVariant>> entries)
{
    QVariantMap m;
    for (const auto &[k, v] : entries)
        m.insert(QString::fromLatin1(k), v);
    return m;
}

// What the native side gets back for one call.
MethodResult callFromNative(const QString &method, const QVariant &argument)
{
    // An error reply arrives as a MethodCallError thrown out of await(). Turning it back into a
    // MethodResult lets tests check success and failure in the same way; other exceptions pass
    // through and fail the test.
    try {
        return MethodResult::success(
            await(MethodChannel(keyHookChannelName, ChannelSide::Native).invokeMethod(method, argument), 5000));
    } catch (const MethodCallError &e) {
        return MethodResult::error(e.code(), e.message());
    }
}

} // namespace

// Lets a Report be stored in a data column and fetched again with QFETCH.
Q_DECLARE_METATYPE(Report)

namespace QTest {
// Gives QCOMPARE readable text for a mismatch. The specialization has to stand before the first
// comparison of Reports.
template <>
char *toString(const Report &r)
{
    // Qt Test frees the returned text with delete[], which matches qstrdup(). The copy is also
    // needed because the UTF-8 temporary is gone after this statement.
    return qstrdup(QStringLiteral("%1 vk=%2 shift=%3 ctrl=%4 alt=%5")
                       .arg(r.kind).arg(r.vk).arg(r.shift).arg(r.ctrl).arg(r.alt)
                       .toUtf8().constData());
}
} // namespace QTest

class TestKeyCapture : public QObject {
    Q_OBJECT

    MethodChannel native{keyHookChannelName, ChannelSide::Native};
    // Shared by all tests and data rows, because Qt Test runs them on one object.
    QList<Report> reports;

    // The callback refers to this test object, so every capture made with it reports into the same
    // list.
    KeyCapture::SystemKeyCallback recorder()
    {
        return [this](const QString &kind, int vk, bool shift, bool ctrl, bool alt) {
            reports << Report{kind, vk, shift, ctrl, alt};
        };
    }

private slots:
    // Runs before each data row as well, so counts and emptiness checks see only the current row.
    void init() { reports.clear(); }
    // A handler left behind would answer in later tests, and may refer to locals of the test that
    // set it.
    void cleanup() { native.setMethodCallHandler({}); }

    void sysKeyReports_data()
    {
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<Report>("expected");
        QTest::newRow("winCombo with every field")
            << QVariant(keyMap({{"kind", QStringLiteral("winCombo")}, {"vk", 65}, {"shift", true}, {"ctrl", false}, {"alt", true}}))
            << Report{QStringLiteral("winCombo"), 65, true, false, true};
        // The modifiers are optional: a missing one counts as false.
        QTest::newRow("winTap")
            << QVariant(keyMap({{"kind", QStringLiteral("winTap")}, {"vk", 91}}))
            << Report{QStringLiteral("winTap"), 91, false, false, false};
        // An empty map is still a valid report: the callback runs, with an empty kind and vk 0.
        QTest::newRow("empty map gives the defaults") << QVariant(QVariantMap()) << Report{QString(), 0, false, false, false};
        QTest::newRow("nulls give the defaults")
            << QVariant(keyMap({{"kind", QVariant()}, {"vk", QVariant()}, {"shift", QVariant()}, {"ctrl", QVariant()}, {"alt", QVariant()}}))
            << Report{QString(), 0, false, false, false};
        QTest::newRow("winCombo without vk")
            << QVariant(keyMap({{"kind", QStringLiteral("winCombo")}, {"ctrl", true}}))
            << Report{QStringLiteral("winCombo"), 0, false, true, false};
        // Channel numbers may arrive as reals. The fraction is cut off and not rounded, so 69.9
        // gives 69.
        QTest::newRow("real vk is truncated") << QVariant(keyMap({{"kind", QStringLiteral("winCombo")}, {"vk", 69.9}}))
                                              << Report{QStringLiteral("winCombo"), 69, false, false, false};
        QTest::newRow("negative real vk truncates toward zero") << QVariant(keyMap({{"vk", -3.7}}))
                                                                << Report{QString(), -3, false, false, false};
        QTest::newRow("unknown keys are ignored")
            << QVariant(keyMap({{"kind", QStringLiteral("sysKey")}, {"vk", 9}, {"alt", true}, {"extra", 5}}))
            << Report{QStringLiteral("sysKey"), 9, false, false, true};
    }

    void sysKeyReports()
    {
        QFETCH(QVariant, argument);
        QFETCH(Report, expected);
        KeyCapture capture(recorder());
        const MethodResult r = callFromNative(QStringLiteral("sysKey"), argument);
        QVERIFY2(r.ok, qPrintable(r.errorMessage));
        // The native side gets a plain acknowledgement; the report itself travels only through the
        // callback.
        QVERIFY(r.value.isNull());
        // Comparing whole lists also proves that the callback ran exactly once.
        QCOMPARE(reports, QList<Report>{expected});
    }

    // Types are checked strictly, where QVariant would convert: the text "69" is no vk, true is no
    // 1, and 1 is no true. A null or missing field is accepted, a field of the wrong type is not.
    void malformedSysKeyGetsAnErrorReply_data()
    {
        QTest::addColumn<QVariant>("argument");
        QTest::newRow("no argument") << QVariant();
        QTest::newRow("text argument") << QVariant(QStringLiteral("winTap"));
        QTest::newRow("number argument") << QVariant(9);
        QTest::newRow("kind a number") << QVariant(keyMap({{"kind", 1}}));
        QTest::newRow("kind a boolean") << QVariant(keyMap({{"kind", true}}));
        QTest::newRow("vk a text") << QVariant(keyMap({{"vk", QStringLiteral("69")}}));
        QTest::newRow("vk a boolean") << QVariant(keyMap({{"vk", true}}));
        QTest::newRow("vk a map") << QVariant(keyMap({{"vk", QVariantMap()}}));
        // 2 to the power 40 is 1099511627776, far above the int maximum of 2147483647; cutting it
        // down to 32 bits would give 0, a valid-looking vk.
        QTest::newRow("vk beyond an int") << QVariant(keyMap({{"vk", QVariant::fromValue<qint64>(1LL << 40)}}));
        QTest::newRow("vk real beyond an int") << QVariant(keyMap({{"vk", 1e12}}));
        // NaN compares false with everything, so a test for "too small or too large" alone would
        // let it through, and converting it to int is undefined.
        QTest::newRow("vk NaN") << QVariant(keyMap({{"vk", std::numeric_limits<double>::quiet_NaN()}}));
        QTest::newRow("vk infinite") << QVariant(keyMap({{"vk", std::numeric_limits<double>::infinity()}}));
        QTest::newRow("shift a number") << QVariant(keyMap({{"shift", 1}}));
        QTest::newRow("ctrl a text") << QVariant(keyMap({{"ctrl", QStringLiteral("true")}}));
        QTest::newRow("alt a map") << QVariant(keyMap({{"alt", QVariantMap()}}));
    }

    void malformedSysKeyGetsAnErrorReply()
    {
        QFETCH(QVariant, argument);
        KeyCapture capture(recorder());
        const MethodResult r = callFromNative(QStringLiteral("sysKey"), argument);
        QVERIFY(!r.ok);
        QVERIFY(!r.errorCode.isEmpty());
        // The whole argument is checked before the callback runs, so a bad field never causes a
        // partial report.
        QVERIFY(reports.isEmpty());
    }

    void otherMethodsSucceedWithNoValue_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::newRow("setCapture") << QStringLiteral("setCapture") << QVariant(true);
        // Method names are case-sensitive: this one is not "sysKey", so its otherwise valid report
        // is dropped.
        QTest::newRow("other case") << QStringLiteral("SysKey") << QVariant(keyMap({{"kind", QStringLiteral("winTap")}}));
        // The argument of an unknown method is not examined, so even a text gets a success reply.
        QTest::newRow("empty name, bad argument") << QString() << QVariant(QStringLiteral("x"));
    }

    void otherMethodsSucceedWithNoValue()
    {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        KeyCapture capture(recorder());
        const MethodResult r = callFromNative(method, argument);
        QVERIFY(r.ok);
        QVERIFY(r.value.isNull());
        QVERIFY(reports.isEmpty());
    }

    // The hook's word on whether the desktop lets it hold the keys; a malformed one is an error
    // and changes nothing.
    void captureStateReachesTheRefusalCallback_data()
    {
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("seen");
        QTest::newRow("refused") << QVariant(keyMap({{"refusal", QStringLiteral("it took them back")}})) << true << QStringList{"it took them back"};
        QTest::newRow("held") << QVariant(keyMap({{"refusal", QString()}})) << true << QStringList{""};
        // A missing field is passed on just like the "held" row: the callback still runs, with an
        // empty text.
        QTest::newRow("no refusal field") << QVariant(QVariantMap()) << true << QStringList{""};
        QTest::newRow("refusal not a text") << QVariant(keyMap({{"refusal", 3}})) << false << QStringList{};
        QTest::newRow("not a map") << QVariant(QStringLiteral("refused")) << false << QStringList{};
    }

    void captureStateReachesTheRefusalCallback()
    {
        QFETCH(QVariant, argument);
        QFETCH(bool, ok);
        QFETCH(QStringList, seen);
        QStringList refusals;
        KeyCapture capture(recorder());
        capture.setOnRefusal([&refusals](const QString &refusal) { refusals << refusal; });
        const MethodResult r = callFromNative(QStringLiteral("captureState"), argument);
        QCOMPARE(r.ok, ok);
        if (!ok)
            QCOMPARE(r.errorCode, QStringLiteral("invalid-argument"));
        // One call for each accepted state and none after an error, so a malformed message cannot
        // overwrite what was last known.
        QCOMPARE(refusals, seen);
        QVERIFY(reports.isEmpty());
    }

    void newCaptureReplacesTheEarlierHandler()
    {
        QList<Report> first;
        KeyCapture a([&](const QString &kind, int vk, bool s, bool c, bool al) { first << Report{kind, vk, s, c, al}; });
        // The first capture is still alive here; constructing the second is enough to take the
        // channel over.
        KeyCapture b(recorder());
        QVERIFY(callFromNative(QStringLiteral("sysKey"), keyMap({{"kind", QStringLiteral("winTap")}})).ok);
        QVERIFY(first.isEmpty());
        QCOMPARE(reports.size(), 1);
        QVERIFY(b.onSystemKey());
    }

    // The handler outlives the screen that installed it: a late report must not reach it.
    void reportAfterTheOwnerEndedIsAnsweredAndDropped()
    {
        const QVariant tap = keyMap({{"kind", QStringLiteral("winTap")}});

        auto capture = std::make_unique<KeyCapture>(recorder());
        // The handler stays on the channel after this, so the call below is still answered, only
        // without a report.
        capture.reset();
        const MethodResult afterCapture = callFromNative(QStringLiteral("sysKey"), tap);
        QVERIFY(afterCapture.ok);
        QVERIFY(afterCapture.value.isNull());
        QVERIFY(reports.isEmpty());

        auto screen = std::make_unique<QObject>();
        // With a context object, reports end with that object even though the KeyCapture itself
        // lives on.
        KeyCapture withContext(recorder(), screen.get());
        QVERIFY(callFromNative(QStringLiteral("sysKey"), tap).ok);
        QCOMPARE(reports.size(), 1);
        screen.reset();
        const MethodResult afterScreen = callFromNative(QStringLiteral("sysKey"), tap);
        QVERIFY(afterScreen.ok);
        // Still the one report from before the screen ended.
        QCOMPARE(reports.size(), 1);
    }

    // A key report may close the screen that owns the capture. The handler therefore must not
    // touch the KeyCapture once the callback has returned.
    void callbackMayEndItsOwner()
    {
        std::unique_ptr<KeyCapture> capture;
        int calls = 0;
        capture = std::make_unique<KeyCapture>([&](const QString &, int, bool, bool, bool) {
            // Counted first: the reset on the next line may destroy this very lambda, and its
            // captured references with it.
            ++calls;
            capture.reset();
        });
        QVERIFY(callFromNative(QStringLiteral("sysKey"), keyMap({{"kind", QStringLiteral("winTap")}})).ok);
        // The owner is gone by now, so this call is acknowledged without raising the count.
        QVERIFY(callFromNative(QStringLiteral("sysKey"), keyMap({{"kind", QStringLiteral("winTap")}})).ok);
        QCOMPARE(calls, 1);
    }

    void setCaptureNeverFails()
    {
        // The offscreen platform has no hook: nothing is installed behind the channel.
        QVERIFY(!installNativeKeyHook());
        // Also depends on cleanup() having removed the handlers of earlier tests.
        QVERIFY(!native.hasMethodCallHandler());
        KeyCapture capture(recorder());
        // There is no check on a result: await() rethrows what a task throws, so getting past it
        // is the test. This first case has nobody listening on the other side.
        await(capture.setCapture(true), 5000);

        // A native side that refuses, and one that throws.
        native.setMethodCallHandler([](const QString &, const QVariant &) {
            return MethodResult::error(QStringLiteral("busy"), QStringLiteral("no"));
        });
        await(capture.setCapture(true), 5000);
        // The return type is spelled out because a lambda that only throws would be deduced as
        // void.
        native.setMethodCallHandler([](const QString &, const QVariant &) -> MethodResult { throw std::runtime_error("x"); });
        await(capture.setCapture(false), 5000);
    }

    void setCaptureCallsReachTheNativeSideInOrder()
    {
        QVariantList seen;
        native.setMethodCallHandler([&](const QString &method, const QVariant &argument) {
            if (method == QLatin1String("setCapture"))
                seen << argument;
            return MethodResult::success();
        });
        // One screen ends and the next starts without waiting; the first capture is gone before
        // its answer arrives.
        auto old = std::make_unique<KeyCapture>(recorder());
        auto offTask = old->setCapture(false);
        // The pending task must not depend on its KeyCapture, which is destroyed here before the
        // task is awaited.
        old.reset();
        KeyCapture next(recorder());
        auto onTask = next.setCapture(true);
        // Tasks can only be moved. Awaiting them after both calls were made leaves the order to
        // the channel and not to the test.
        await(std::move(offTask), 5000);
        await(std::move(onTask), 5000);
        // In the opposite order the old screen's "off" would cancel the new screen's capture. The
        // extra parentheses keep the macro from splitting at the comma.
        QCOMPARE(seen, (QVariantList{false, true}));
    }
};

QTEST_MAIN(TestKeyCapture)
#include "test_key_capture.moc"
