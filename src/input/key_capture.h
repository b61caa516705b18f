#pragma once

#include "input/native_key_hook.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kestrove {

// Switches the native key hook's capture on and off and passes each key it reports
// ("sysKey" calls from the native side) to `onSystemKey`.
class KeyCapture {
public:
    using SystemKeyCallback = std::function<void(const QString &kind, int vk, bool shift, bool ctrl, bool alt)>;
    // Why the desktop keeps its system keys, as the hook reports it ("captureState" calls);
    // empty once nothing is refused any more.
    using RefusalCallback = std::function<void(const QString &refusal)>;

    // Installs the handler for the hook's calls in place of any earlier one. The handler can
    // outlive this object: reports reach `onSystemKey` only while this object, and `context`
    // if one is given, still exist; later ones are answered and dropped.
    explicit KeyCapture(SystemKeyCallback onSystemKey, QObject *context = nullptr);
    ~KeyCapture();
    KeyCapture(const KeyCapture &) = delete;
    KeyCapture &operator=(const KeyCapture &) = delete;

    const SystemKeyCallback &onSystemKey() const;
    // Reports reach it on the same terms as `onSystemKey`.
    void setOnRefusal(RefusalCallback onRefusal);

    // Completes when the native side has answered or the call has failed; never throws, and
    // does not touch this object after the call has left, so callers need not wait for it.
    QCoro::Task<> setCapture(bool on) const;

private:
    struct Target {
        SystemKeyCallback onSystemKey;
        RefusalCallback onRefusal;
        QPointer<QObject> context;
        bool hasContext = false;
    };
    std::shared_ptr<Target> m_target;
};

} // namespace kestrove
