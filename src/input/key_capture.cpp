/*
 * Carries system keys and refusals from the native key hook to two callbacks, and the capture
 * switch the other way. The constructor installs a channel handler that checks each "captureState"
 * or "sysKey" argument before passing it on, and answers a malformed one with an error. A failed
 * switch-on reaches the same refusal callback. The handler and waiting calls hold the shared
 * Target weakly, so they can outlast the object that made them.
 */
#include "input/key_capture.h"

#include "core/logging.h"
#include "input/method_channel.h"

#include <cmath>
#include <limits>
#include <optional>
#include <variant>

namespace kestrove {

namespace {

const QString invalidArgument = QStringLiteral("invalid-argument");

struct SysKeyReport {
    QString kind;
    int vk = 0;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};

// A key missing from a map reads as an invalid QVariant, so leaving a field out and sending null
// mean the same.
bool absent(const QVariant &v) { return !v.isValid() || v.isNull(); }

// The channel hands over numbers as qint64 or double only.
std::optional<int> truncatedInt(const QVariant &v)
{
    if (v.typeId() == QMetaType::LongLong) {
        const qint64 n = v.toLongLong();
        // Checked before narrowing: 4294967305 would otherwise wrap to 9 and pass for Tab.
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
            return std::nullopt;
        return int(n);
    }
    if (v.typeId() == QMetaType::Double) {
        const double t = std::trunc(v.toDouble());
        // NaN fails both comparisons; a value out of range has no integer form.
        if (!(t >= double(std::numeric_limits<int>::min()) && t <= double(std::numeric_limits<int>::max())))
            return std::nullopt;
        return int(t);
    }
    return std::nullopt;
}

// Reads the argument of "sysKey", or returns the message of the error reply.
std::variant<SysKeyReport, QString> readSysKey(const QVariant &argument)
{
    if (argument.typeId() != QMetaType::QVariantMap)
        return QStringLiteral("sysKey expects a map");
    const QVariantMap map = argument.toMap();
    // Absent fields keep these defaults, so an empty map is a valid report with an empty kind and
    // code 0.
    SysKeyReport r;

    const QVariant kind = map.value(QStringLiteral("kind"));
    if (!absent(kind)) {
        if (kind.typeId() != QMetaType::QString)
            return QStringLiteral("\"kind\" is not a text");
        r.kind = kind.toString();
    }

    const QVariant vk = map.value(QStringLiteral("vk"));
    if (!absent(vk)) {
        const auto n = truncatedInt(vk);
        if (!n)
            return QStringLiteral("\"vk\" is not a key code");
        r.vk = *n;
    }

    // Pairs each map key with the field it fills. Only a real boolean is accepted: 1 or "true" is
    // refused, not converted.
    for (auto [key, field] : {std::pair{"shift", &r.shift}, {"ctrl", &r.ctrl}, {"alt", &r.alt}}) {
        const QVariant v = map.value(QString::fromLatin1(key));
        if (absent(v))
            continue;
        if (v.typeId() != QMetaType::Bool)
            return QStringLiteral("\"%1\" is not a boolean").arg(QString::fromLatin1(key));
        *field = v.toBool();
    }
    return r;
}

// Reads the argument of "captureState", or returns the message of the error reply.
std::variant<QString, MethodResult> readRefusal(const QVariant &argument)
{
    const QVariant refusal = argument.toMap().value(QStringLiteral("refusal"));
    if (argument.typeId() != QMetaType::QVariantMap || (!absent(refusal) && refusal.typeId() != QMetaType::QString))
        return MethodResult::error(invalidArgument, QStringLiteral("captureState expects {\"refusal\": text}"));
    // An absent refusal becomes the empty text, which tells the callback that nothing is refused
    // any more.
    return refusal.toString();
}

// A hook that is missing, or that fails the call, holds nothing: that is a refusal too, so
// that the capture never reads "on" with the desktop keeping its keys.
QCoro::Task<> callSetCapture(MethodChannel channel, bool on, std::function<void(const QString &)> refused)
{
    // The parameters are taken by value, so the coroutine frame owns the channel and the callback
    // while it waits.
    QString refusal;
    try {
        co_await channel.invokeMethod(QStringLiteral("setCapture"), on);
        qCDebug(lcKeys) << "system key capture" << (on ? "on" : "off");
        co_return;
    } catch (const MethodCallError &e) {
        refusal = e.code() == methodError::notImplemented ? QStringLiteral("the viewer has no key hook for it")
                                                          : QStringLiteral("the key hook failed: ") + e.message();
    } catch (...) {
        refusal = QStringLiteral("the key hook failed");
    }
    qCDebug(lcKeys) << "system key capture could not be switched" << (on ? "on" : "off");
    // A failed switch-off is only logged; it is no refusal to report.
    if (on)
        refused(refusal);
}

} // namespace

// Target keeps hasContext beside the QPointer, because a null pointer alone cannot tell a context
// that was never given from one that has been destroyed.
KeyCapture::KeyCapture(SystemKeyCallback onSystemKey, QObject *context)
    : m_target(std::make_shared<Target>(Target{std::move(onSystemKey), {}, context, context != nullptr}))
{
    // The channel's table holds this lambda until it is replaced or removed, so a strong pointer
    // here would keep the callbacks alive after the KeyCapture is gone.
    std::weak_ptr<Target> weak = m_target;
    MethodChannel(keyHookChannelName).setMethodCallHandler([weak](const QString &method, const QVariant &argument) {
        if (method == QLatin1String("captureState")) {
            auto read = readRefusal(argument);
            if (auto *error = std::get_if<MethodResult>(&read))
                return *error;
            const QString refusal = std::get<QString>(read);
            if (!refusal.isEmpty())
                qCInfo(lcKeys) << "the desktop keeps its system keys:" << refusal;
            const auto target = weak.lock();
            if (!target || (target->hasContext && !target->context) || !target->onRefusal)
                return MethodResult::success();
            // Copied because the callback may call setOnRefusal, which would replace the function
            // while it runs.
            const RefusalCallback callback = target->onRefusal;
            callback(refusal);
            return MethodResult::success();
        }
        if (method != QLatin1String("sysKey"))
            return MethodResult::success();
        // Parsed before looking for a listener, so a malformed report gets its error even when
        // nobody would receive it.
        auto read = readSysKey(argument);
        if (auto *message = std::get_if<QString>(&read))
            return MethodResult::error(invalidArgument, *message);
        const auto &r = std::get<SysKeyReport>(read);
        const auto target = weak.lock();
        if (!target || (target->hasContext && !target->context) || !target->onSystemKey)
            return MethodResult::success();
        // A copy: the callback may end its owner, and this KeyCapture with it.
        const SystemKeyCallback callback = target->onSystemKey;
        callback(r.kind, r.vk, r.shift, r.ctrl, r.alt);
        return MethodResult::success();
    });
}

// Drops the lasting reference to Target; the handler may stay installed, but its lock() then
// fails.
KeyCapture::~KeyCapture() = default;

const KeyCapture::SystemKeyCallback &KeyCapture::onSystemKey() const { return m_target->onSystemKey; }

void KeyCapture::setOnRefusal(RefusalCallback onRefusal) { m_target->onRefusal = std::move(onRefusal); }

QCoro::Task<> KeyCapture::setCapture(bool on) const
{
    std::weak_ptr<Target> weak = m_target;
    // The answer comes later, when the KeyCapture or its context may be gone, so the handler's
    // checks are repeated here.
    return callSetCapture(MethodChannel(keyHookChannelName), on, [weak](const QString &refusal) {
        qCInfo(lcKeys) << "the desktop keeps its system keys:" << refusal;
        const auto target = weak.lock();
        if (!target || (target->hasContext && !target->context) || !target->onRefusal)
            return;
        const RefusalCallback callback = target->onRefusal;
        callback(refusal);
    });
}

} // namespace kestrove
