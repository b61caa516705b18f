/*
 * Runs both ends of a method channel in one process: a call made on one side is queued, delivered
 * by the event loop to the handler set on the other side, and its result or error travels back to
 * the caller. Most tests go through the helper call, which turns a thrown MethodCallError into a
 * result that can be compared. The two ends are members shared by the tests, so handlers are taken
 * off after each one. The tests cover value conversion, refused values, errors, handler
 * replacement, delivery order and a call that is dropped while queued.
 */
#include "input/method_channel.h"
#include "support/await.h"

#include <QByteArray>
#include <QPointF>
#include <QtTest>

using namespace kestrove;
using kestrove::test::await;

namespace {

// The answer to one call made through invokeMethod, as a result.
MethodResult call(const MethodChannel &from, const QString &method, const QVariant &argument = {})
{
    // Only MethodCallError becomes a result; another kind of exception leaves the helper and fails
    // the test.
    try {
        return MethodResult::success(await(from.invokeMethod(method, argument), 5000));
    } catch (const MethodCallError &e) {
        return MethodResult::error(e.code(), e.message());
    }
}

} // namespace

class TestMethodChannel : public QObject {
    Q_OBJECT

    const QString name = QStringLiteral("test/channel");
    // The ends find each other by the equal name and opposite sides.
    MethodChannel app{name, ChannelSide::App};
    MethodChannel native{name, ChannelSide::Native};

private slots:
    void cleanup()
    {
        // Handlers capture locals of the test by reference. Qt Test runs cleanup after each test
        // and each data row, even a failed one, so no handler is left pointing into a finished
        // frame.
        app.setMethodCallHandler({});
        native.setMethodCallHandler({});
    }

    void callsGoBothWaysAndCarryValues()
    {
        QStringList seen;
        native.setMethodCallHandler([&](const QString &method, const QVariant &argument) {
            seen << QStringLiteral("native:") + method;
            // Wrapping the argument in a map shows that the reply came from this handler and
            // carries what it received.
            return MethodResult::success(QVariantMap{{QStringLiteral("echo"), argument}});
        });
        app.setMethodCallHandler([&](const QString &method, const QVariant &) {
            seen << QStringLiteral("app:") + method;
            return MethodResult::success();
        });

        const MethodResult toNative = call(app, QStringLiteral("ping"), QStringLiteral("x"));
        QVERIFY(toNative.ok);
        QCOMPARE(toNative.value, QVariant(QVariantMap{{QStringLiteral("echo"), QStringLiteral("x")}}));

        const MethodResult toApp = call(native, QStringLiteral("pong"), true);
        QVERIFY(toApp.ok);
        QVERIFY(toApp.value.isNull()); // success with no value
        QCOMPARE(seen, (QStringList{QStringLiteral("native:ping"), QStringLiteral("app:pong")}));

        // Another channel name reaches neither handler.
        const MethodResult other = call(MethodChannel(QStringLiteral("test/other")), QStringLiteral("ping"));
        // With no handler reached, the caller gets notImplemented instead of waiting, and seen
        // keeps its two entries from the calls above.
        QVERIFY(!other.ok);
        QCOMPARE(other.errorCode, methodError::notImplemented);
        QCOMPARE(seen.size(), 2);
    }

    void allowedValuesArriveInNormalForm_data()
    {
        QTest::addColumn<QVariant>("sent");
        QTest::addColumn<QVariant>("received");
        QTest::newRow("null") << QVariant() << QVariant();
        QTest::newRow("nullptr") << QVariant::fromValue(nullptr) << QVariant();
        QTest::newRow("bool") << QVariant(false) << QVariant(false);
        // Integers of either sign and width arrive as qint64, so a handler has one integer type to
        // deal with: int -7 and uint 7 both come out as qint64.
        QTest::newRow("int") << QVariant(-7) << QVariant::fromValue<qint64>(-7);
        QTest::newRow("uint") << QVariant(7u) << QVariant::fromValue<qint64>(7);
        // 1LL << 40 is 1099511627776, beyond 32 bits, so a cut to int on the way would show.
        QTest::newRow("qint64") << QVariant::fromValue<qint64>(1LL << 40) << QVariant::fromValue<qint64>(1LL << 40);
        // 1.5 is exact in binary, so widening float to double gives an equal value.
        QTest::newRow("float") << QVariant(1.5f) << QVariant(1.5);
        QTest::newRow("double") << QVariant(69.9) << QVariant(69.9);
        QTest::newRow("text") << QVariant(QStringLiteral("winCombo")) << QVariant(QStringLiteral("winCombo"));
        // Conversion goes down into nested maps: the int 1 under "a" becomes qint64, and the null
        // under "b" stays in the map as a null.
        QTest::newRow("nested map")
            << QVariant(QVariantMap{{QStringLiteral("a"), 1}, {QStringLiteral("m"), QVariantMap{{QStringLiteral("b"), QVariant()}}}})
            << QVariant(QVariantMap{{QStringLiteral("a"), QVariant::fromValue<qint64>(1)},
                                    {QStringLiteral("m"), QVariantMap{{QStringLiteral("b"), QVariant()}}}});
    }

    void allowedValuesArriveInNormalForm()
    {
        QFETCH(QVariant, sent);
        QFETCH(QVariant, received);
        // Starts as text so that the null rows fail if the handler never ran; an empty QVariant
        // would already look like the expected value.
        QVariant got = QStringLiteral("unset");
        native.setMethodCallHandler([&](const QString &, const QVariant &argument) {
            got = argument;
            return MethodResult::success(argument); // and the same value back
        });
        const MethodResult r = call(app, QStringLiteral("m"), sent);
        QVERIFY(r.ok);
        // QVariant's == converts between number types, so an int 7 would equal a qint64 7. The
        // type ids are compared first to catch a value that was not normalised.
        QCOMPARE(got.typeId(), received.typeId());
        QCOMPARE(got, received);
        QCOMPARE(r.value, received);
    }

    void valuesOfOtherKindsAreRefused_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("bytes") << QVariant(QByteArray("x"));
        QTest::newRow("list") << QVariant(QVariantList{1, 2});
        QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("a")});
        QTest::newRow("point") << QVariant(QPointF(1, 2));
        QTest::newRow("hash") << QVariant(QVariantHash{{QStringLiteral("a"), 1}});
        // ~0ULL is 18446744073709551615, above the qint64 maximum of 9223372036854775807, so it
        // has no normal form. It is refused rather than wrapped to -1.
        QTest::newRow("huge unsigned") << QVariant::fromValue<quint64>(~0ULL);
        // One bad entry refuses the whole map, although "ok" alone would pass.
        QTest::newRow("bad value inside a map")
            << QVariant(QVariantMap{{QStringLiteral("ok"), 1}, {QStringLiteral("bad"), QByteArray("x")}});
    }

    void valuesOfOtherKindsAreRefused()
    {
        QFETCH(QVariant, value);
        int calls = 0;
        native.setMethodCallHandler([&](const QString &, const QVariant &argument) {
            ++calls;
            return MethodResult::success(argument);
        });
        // As an argument: the call never leaves.
        const MethodResult asArgument = call(app, QStringLiteral("m"), value);
        QVERIFY(!asArgument.ok);
        QCOMPARE(asArgument.errorCode, methodError::badValue);
        QCOMPARE(calls, 0);

        // As a reply value: the caller gets an error, not the value.
        native.setMethodCallHandler([&](const QString &, const QVariant &) { return MethodResult::success(value); });
        // The call has no argument, so the refusal can come from the reply value alone.
        const MethodResult asReply = call(app, QStringLiteral("m"));
        QVERIFY(!asReply.ok);
        QCOMPARE(asReply.errorCode, methodError::badValue);
    }

    void errorRepliesReachTheCaller()
    {
        native.setMethodCallHandler([](const QString &method, const QVariant &) -> MethodResult {
            if (method == QLatin1String("refuse"))
                return MethodResult::error(QStringLiteral("denied"), QStringLiteral("not now"));
            // An exception from a handler does not escape into the event loop: it reaches the
            // caller as handlerFailed with the what() text as message.
            throw std::runtime_error("broken handler");
        });
        const MethodResult refused = call(app, QStringLiteral("refuse"));
        QVERIFY(!refused.ok);
        QCOMPARE(refused.errorCode, QStringLiteral("denied"));
        QCOMPARE(refused.errorMessage, QStringLiteral("not now"));

        const MethodResult thrown = call(app, QStringLiteral("throw"));
        QVERIFY(!thrown.ok);
        QCOMPARE(thrown.errorCode, methodError::handlerFailed);
        QCOMPARE(thrown.errorMessage, QStringLiteral("broken handler"));

        // invokeMethod itself throws the error with its code and text.
        try {
            await(app.invokeMethod(QStringLiteral("refuse")), 5000);
            QFAIL("no exception");
        } catch (const MethodCallError &e) {
            QCOMPARE(e.code(), QStringLiteral("denied"));
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("not now"));
        }
    }

    void handlerSetAgainReplacesTheOldOneAndAnEmptyOneRemovesIt()
    {
        native.setMethodCallHandler([](const QString &, const QVariant &) { return MethodResult::success(1); });
        native.setMethodCallHandler([](const QString &, const QVariant &) { return MethodResult::success(2); });
        // The handler returns the int 2, which comes back as qint64 like any other value. A 1 here
        // would mean the first handler was still in place.
        QCOMPARE(call(app, QStringLiteral("m")).value, QVariant::fromValue<qint64>(2));
        QVERIFY(native.hasMethodCallHandler());

        native.setMethodCallHandler({});
        QVERIFY(!native.hasMethodCallHandler());
        const MethodResult r = call(app, QStringLiteral("m"));
        QVERIFY(!r.ok);
        // A removed handler gives the caller the same code as a channel name nobody listens on.
        QCOMPARE(r.errorCode, methodError::notImplemented);
    }

    void deliveryWaitsForTheEventLoopAndKeepsOrder()
    {
        QStringList order;
        native.setMethodCallHandler([&](const QString &method, const QVariant &) {
            order << method;
            // A handler may replace itself while it runs.
            if (method == QLatin1String("first"))
                native.setMethodCallHandler([&](const QString &m, const QVariant &) {
                    order << QStringLiteral("new:") + m;
                    return MethodResult::success();
                });
            // Still runs in the old handler after it has replaced itself, so the channel must keep
            // a running handler alive until it returns.
            return MethodResult::success();
        });
        QStringList replies;
        app.send(QStringLiteral("first"), {}, [&](const MethodResult &) { replies << QStringLiteral("first"); });
        app.send(QStringLiteral("second"), {}, [&](const MethodResult &) { replies << QStringLiteral("second"); });
        // Nothing runs inside the caller's own frame.
        QVERIFY(order.isEmpty());
        // A reply follows its handler, so once both replies are in, order is complete and can be
        // compared without waiting.
        QTRY_COMPARE(replies, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
        // "second" was queued while the old handler was set, yet the new one gets it: the handler
        // is looked up at delivery, not at sending.
        QCOMPARE(order, (QStringList{QStringLiteral("first"), QStringLiteral("new:second")}));
    }

    // A call whose delivery is dropped (the program ends with it still queued) does not wait
    // for ever: it ends with an error, and its frame and its callers' with it.
    void callDroppedUndeliveredEndsWithAnError()
    {
        // With a handler set, the notImplemented expected below can come only from the dropped
        // delivery.
        native.setMethodCallHandler([](const QString &, const QVariant &) { return MethodResult::success(true); });
        bool ended = false;
        QString code;
        // The lambda object is gone at the end of this statement while its coroutine is still
        // suspended. Everything it needs is therefore passed as parameters, which live in the
        // coroutine frame; captures would dangle.
        [](MethodChannel channel, bool *out, QString *error) -> QCoro::Task<> {
            try {
                co_await channel.invokeMethod(QStringLiteral("setCapture"), true);
            } catch (const MethodCallError &e) {
                *error = e.code();
            }
            *out = true;
        }(app, &ended, &code);
        QVERIFY(!ended);
        QCoreApplication::removePostedEvents(QCoreApplication::instance());
        // Checked with no event loop turn in between: dropping the queued event itself resumes the
        // coroutine with the error.
        QVERIFY(ended);
        QCOMPARE(code, methodError::notImplemented);
    }
};

QTEST_MAIN(TestMethodChannel)
#include "test_method_channel.moc"
