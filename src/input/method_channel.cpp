/*
 * Passes method calls between the application and native ends of a named channel inside one
 * process. Both ends register in one handler table, so a MethodChannel is only a name and a side
 * and may be a temporary. send checks the argument and posts the call; on delivery the other end's
 * handler runs, and its result is posted back. invokeMethod wraps this in a coroutine that returns
 * the value or throws. Everything belongs to the main thread, needs a QCoreApplication, and moves
 * only while its event loop runs.
 */
#include "input/method_channel.h"

#include <QCoreApplication>
#include <QHash>
#include <QThread>
#include <coroutine>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace kestrove {

// The value is stored unchecked; runHandler checks it before it reaches the caller.
MethodResult MethodResult::success(QVariant value)
{
    MethodResult r;
    r.value = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message)
{
    MethodResult r;
    r.ok = false;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    return r;
}

MethodCallError::MethodCallError(QString code, const QString &message)
    : std::runtime_error(message.toStdString()), m_code(std::move(code))
{
}

// Reduces a value to the few types the channel carries, so that a receiver can test typeId()
// exactly: null, bool, qint64, double, QString, or a map of these. Throws MethodCallError for
// anything else, lists included.
QVariant checkedMethodValue(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // An int 13 leaves as qint64 13; truncatedInt, for one, would refuse a plain int.
        return QVariant::fromValue<qint64>(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        // An unsigned value above the signed range has no integer form on the channel.
        const qulonglong u = value.toULongLong();
        // Compared while still unsigned: after the cast, 9223372036854775808 would be negative and
        // pass unnoticed.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            throw MethodCallError(methodError::badValue, QStringLiteral("integer out of range"));
        return QVariant::fromValue<qint64>(qint64(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QVariantMap: {
        const QVariantMap in = value.toMap();
        QVariantMap out;
        // Values are checked at every depth, and a single bad one fails the whole map.
        for (auto it = in.cbegin(); it != in.cend(); ++it)
            out.insert(it.key(), checkedMethodValue(it.value()));
        return out;
    }
    default:
        throw MethodCallError(methodError::badValue,
                              QStringLiteral("value of type %1 cannot be sent on a method channel")
                                  .arg(QString::fromLatin1(value.metaType().name())));
    }
}

namespace {

// Built on first use and shared by all channel objects. It has no lock, which is why each access
// must come from the main thread.
QHash<QString, MethodChannel::Handler> &handlers()
{
    static QHash<QString, MethodChannel::Handler> table;
    return table;
}

// The prefix keeps the two ends of one channel apart in the table.
QString endKey(const QString &name, ChannelSide side)
{
    return (side == ChannelSide::App ? QStringLiteral("app:") : QStringLiteral("native:")) + name;
}

ChannelSide otherSide(ChannelSide side)
{
    return side == ChannelSide::App ? ChannelSide::Native : ChannelSide::App;
}

void assertMainThread()
{
    Q_ASSERT(QCoreApplication::instance());
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
}

// Queued even on the same thread, so fn runs only after the caller has returned to the event loop.
// If the event is dropped, fn is destroyed without running.
void post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

MethodResult runHandler(const MethodChannel::Handler &handler, const QString &method, const QVariant &argument)
{
    // The result is checked inside the try, so an unsendable value becomes an error reply too.
    // MethodCallError is caught ahead of std::exception, its base, or its code would be lost.
    try {
        MethodResult result = handler(method, argument);
        if (result.ok)
            result.value = checkedMethodValue(result.value);
        return result;
    } catch (const MethodCallError &e) {
        return MethodResult::error(e.code(), e.message());
    } catch (const std::exception &e) {
        return MethodResult::error(methodError::handlerFailed, QString::fromUtf8(e.what()));
    } catch (...) {
        return MethodResult::error(methodError::handlerFailed, QStringLiteral("unknown error"));
    }
}

// Shared by the waiting coroutine and the reply handler. Either may come first: a result already
// set means no suspension, and an empty waiter means there is nobody to resume.
struct PendingReply {
    std::optional<MethodResult> result;
    std::coroutine_handle<> waiter;
};

// Held by every copy of a call's reply handler. When the last copy goes without having
// answered (the event that carried the call was dropped because the program ends), the
// waiting call is resumed with an error, so that it and its callers finish and free their
// frames instead of waiting for ever.
struct UnansweredGuard {
    std::shared_ptr<PendingReply> pending;
    ~UnansweredGuard()
    {
        if (pending->result)
            return;
        pending->result = MethodResult::error(methodError::notImplemented, QStringLiteral("the channel has ended"));
        // The handle is cleared before resuming, so it is resumed at most once; the coroutine may
        // run to its end and free its frame inside resume().
        if (auto waiter = std::exchange(pending->waiter, {}))
            waiter.resume();
    }
};

struct ReplyAwaiter {
    std::shared_ptr<PendingReply> pending;
    bool await_ready() const noexcept { return pending->result.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
    // Moving the value out leaves the optional engaged, so a guard destroyed later still sees the
    // call as answered.
    MethodResult await_resume() { return std::move(*pending->result); }
};

} // namespace

MethodChannel::MethodChannel(QString name, ChannelSide side) : m_name(std::move(name)), m_side(side) {}

// Replaces an earlier handler of this end; an empty one removes it, after which calls are answered
// with notImplemented.
void MethodChannel::setMethodCallHandler(Handler handler) const
{
    assertMainThread();
    if (handler)
        handlers().insert(endKey(m_name, m_side), std::move(handler));
    else
        handlers().remove(endKey(m_name, m_side));
}

// Asks about this object's own end, not the end its calls go to.
bool MethodChannel::hasMethodCallHandler() const
{
    assertMainThread();
    return handlers().contains(endKey(m_name, m_side));
}

void MethodChannel::send(const QString &method, const QVariant &argument, ReplyHandler onReply) const
{
    assertMainThread();
    // The reply is posted as well, so onReply does not run inside send even when the argument is
    // refused at once.
    auto reply = [onReply = std::move(onReply)](MethodResult result) {
        if (onReply)
            post([onReply, result = std::move(result)] { onReply(result); });
    };
    QVariant checked;
    // A bad argument is not thrown at the caller but comes as an error reply; without onReply it
    // goes unnoticed.
    try {
        checked = checkedMethodValue(argument);
    } catch (const MethodCallError &e) {
        reply(MethodResult::error(e.code(), e.message()));
        return;
    }
    // The handler is looked up on delivery: the one installed then answers.
    post([target = endKey(m_name, otherSide(m_side)), name = m_name, method, checked = std::move(checked),
          reply = std::move(reply)] {
        const auto it = handlers().constFind(target);
        if (it == handlers().constEnd()) {
            reply(MethodResult::error(methodError::notImplemented,
                                      QStringLiteral("no handler for method %1 on channel %2").arg(method, name)));
            return;
        }
        // A copy: the handler may replace itself while it runs.
        const Handler handler = *it;
        reply(runHandler(handler, method, checked));
    });
}

// The parameters are copies because the coroutine outlives the call expression. The channel object
// itself is read only by send, before the first suspension.
QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant argument) const
{
    auto pending = std::make_shared<PendingReply>();
    // The guard lives only in the handler's copies, never in this frame.
    send(method, argument, [pending, guard = std::shared_ptr<UnansweredGuard>(new UnansweredGuard{pending})](
                               const MethodResult &result) {
        // The result is stored before resuming, since await_resume reads it straight away.
        pending->result = result;
        if (auto waiter = std::exchange(pending->waiter, {}))
            waiter.resume();
    });
    // A named awaiter: GCC 12 destroys a braced temporary in a co_await twice.
    ReplyAwaiter awaiter{pending};
    const MethodResult result = co_await awaiter;
    // Errors of the argument, the lookup and the handler all arrive here as results and become one
    // exception type.
    if (!result.ok)
        throw MethodCallError(result.errorCode, result.errorMessage);
    co_return result.value;
}

} // namespace kestrove
