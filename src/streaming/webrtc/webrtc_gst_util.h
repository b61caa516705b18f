#pragma once

// Small pieces shared by the webrtcbin layer and the tests' webrtcbin peers: the bridge from
// GStreamer's threads to the Qt main thread, awaiting GstPromise replies, and SDP helpers.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <QObject>
#include <QString>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrove::gst {

// Initialises GStreamer once per process; throws PlatformError when it cannot.
void ensureInitialized();

// Carries calls from any thread to the Qt main thread. Once its owner closes it (on the main
// thread), nothing more runs, not even calls that were already queued: a closed poster never
// calls back into an object that is gone.
class MainThreadPoster : public std::enable_shared_from_this<MainThreadPoster> {
public:
    // Call on the main thread.
    static std::shared_ptr<MainThreadPoster> create();
    ~MainThreadPoster();
    MainThreadPoster(const MainThreadPoster &) = delete;
    MainThreadPoster &operator=(const MainThreadPoster &) = delete;

    template <typename F>
    void post(F &&f)
    {
        std::lock_guard lock(m_mutex);
        if (!m_context)
            return;
        QMetaObject::invokeMethod(
            m_context,
            [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
                if (self->m_open)
                    f();
            },
            Qt::QueuedConnection);
    }

    // Main thread only.
    void close();
    bool isOpen() const { return m_open; }

private:
    MainThreadPoster() = default;
    std::mutex m_mutex;
    QObject *m_context = nullptr;
    bool m_open = true; // read and written on the main thread only
};

using StructurePtr = std::shared_ptr<GstStructure>;

// The outcome of one GstPromise, settled on the main thread.
class PromiseResult {
public:
    bool settled() const { return m_settled; }
    void resolve(StructurePtr reply);
    void fail(const QString &text);

    // Awaitable: resumes once settled; yields the reply (may be null) or throws PlatformError.
    bool await_ready() const noexcept { return m_settled; }
    void await_suspend(std::coroutine_handle<> h) noexcept { m_waiter = h; }
    StructurePtr await_resume();

private:
    void settle();
    bool m_settled = false;
    StructurePtr m_reply;
    std::optional<QString> m_error;
    std::coroutine_handle<> m_waiter;
};

// A GstPromise whose reply lands in `result` on the main thread through `poster`. The caller
// emits the action with the returned promise and unrefs it afterwards.
GstPromise *newPromise(const std::shared_ptr<MainThreadPoster> &poster, const std::shared_ptr<PromiseResult> &result);

// Awaits a PromiseResult that the awaiting coroutine keeps alive. Holds a plain pointer: GCC 12
// may destroy a temporary in a co_await expression twice, so it must have nothing to release.
struct AwaitPromise {
    PromiseResult *result;
    bool await_ready() const noexcept { return result->await_ready(); }
    void await_suspend(std::coroutine_handle<> h) noexcept { result->await_suspend(h); }
    StructurePtr await_resume() { return result->await_resume(); }
};

// The a=mid value of the m-line at `index` in an SDP text, if there is one.
std::optional<QString> midOfMLine(const QString &sdp, int index);
// The index of the m-line whose a=mid is `mid`, if there is one.
std::optional<int> mLineOfMid(const QString &sdp, const QString &mid);
// The stream id of the m-line at `index` (a=msid, or an a=ssrc line's msid), if it names one.
std::optional<QString> msidStreamOfMLine(const QString &sdp, int index);

// The text of a GError-carrying "error" field in a promise reply, if there is one.
std::optional<QString> replyError(const GstStructure *reply);

} // namespace kestrove::gst
