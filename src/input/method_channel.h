#pragma once

// Named channels carrying method calls between the app and native code in the same process.
// Each name has two ends, App and Native; each end may install a handler for calls coming
// from the other end and may call methods on it. Calls and replies are delivered on the Qt
// main thread from the event loop, never inside the caller's own stack frame.

#include <QString>
#include <QVariant>
#include <functional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kestrove {

enum class ChannelSide { App, Native };

// The answer to one call: success with a value (null for "no value") or an error.
struct MethodResult {
    bool ok = true;
    QVariant value;
    QString errorCode;
    QString errorMessage;

    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message);
};

// An error reply, or a call that could not be made, as seen by the caller.
class MethodCallError : public std::runtime_error {
public:
    MethodCallError(QString code, const QString &message);
    const QString &code() const { return m_code; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    QString m_code;
};

// Error codes of the channel itself.
namespace methodError {
inline const QString notImplemented = QStringLiteral("unimplemented");
inline const QString badValue = QStringLiteral("bad-value");
inline const QString handlerFailed = QStringLiteral("error");
} // namespace methodError

// Values a call can carry: null, bool, number (qint64 or double), text, and maps with text
// keys of such values. Returns the value in that normal form (every integer as qint64, every
// real as double, an invalid or null QVariant as QVariant()), or throws MethodCallError with
// code badValue for anything else.
QVariant checkedMethodValue(const QVariant &value);

class MethodChannel {
public:
    using Handler = std::function<MethodResult(const QString &method, const QVariant &argument)>;
    using ReplyHandler = std::function<void(const MethodResult &result)>;

    explicit MethodChannel(QString name, ChannelSide side = ChannelSide::App);

    const QString &name() const { return m_name; }
    ChannelSide side() const { return m_side; }

    // Replaces this end's handler; an empty handler removes it. A handler that throws gives an
    // error reply with the exception's text.
    void setMethodCallHandler(Handler handler) const;
    bool hasMethodCallHandler() const;

    // Calls `method` on the other end; `onReply` (optional) gets its answer. A value that is
    // not allowed, or no handler on the other end, gives an error reply.
    void send(const QString &method, const QVariant &argument, ReplyHandler onReply = {}) const;

    // The same as a task: the reply's value, or MethodCallError for an error reply.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {}) const;

private:
    QString m_name;
    ChannelSide m_side;
};

} // namespace kestrove
