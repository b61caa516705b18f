/*
 * Carries GStreamer promise replies to coroutines on the Qt main thread, and looks up ids in SDP
 * text. newPromise() ties a GstPromise to a poster and a PromiseResult; when the promise changes,
 * its callback copies the reply and posts the outcome, which settles the result and resumes
 * whoever awaits it. Once the poster is closed that outcome is dropped, so a waiter then resumes
 * only if something else settles the result.
 */
#include "streaming/webrtc/webrtc_gst_util.h"

#include "core/errors.h"

#include <QStringList>

namespace kestrove::gst {

void ensureInitialized()
{
    // The initialiser runs once, even with several threads calling; a failure is kept and thrown
    // again on each later call, without another attempt.
    static const QString fault = [] {
        GError *error = nullptr;
        if (gst_init_check(nullptr, nullptr, &error))
            return QString();
        QString text = QString::fromUtf8(error ? error->message : "GStreamer could not be initialised");
        g_clear_error(&error);
        return text;
    }();
    if (!fault.isEmpty())
        throw PlatformError(fault);
}

std::shared_ptr<MainThreadPoster> MainThreadPoster::create()
{
    std::shared_ptr<MainThreadPoster> poster(new MainThreadPoster);
    // Queued calls run on the thread that created this object, hence the main-thread rule for
    // create().
    poster->m_context = new QObject;
    return poster;
}

MainThreadPoster::~MainThreadPoster()
{
    // The last reference may go on a GStreamer thread; the context then dies on its own thread.
    if (m_context)
        m_context->deleteLater();
}

void MainThreadPoster::close()
{
    // The flag stops calls already queued; taking the context away under the lock stops new ones,
    // as post() checks it under the same lock.
    m_open = false;
    QObject *context = nullptr;
    {
        std::lock_guard lock(m_mutex);
        std::swap(context, m_context);
    }
    // Not deleted here: close() may run inside one of the context's own queued calls.
    if (context)
        context->deleteLater();
}

void PromiseResult::resolve(StructurePtr reply)
{
    // The first outcome wins: a reply arriving after a failure changes nothing and resumes nobody
    // twice.
    if (m_settled)
        return;
    m_reply = std::move(reply);
    settle();
}

void PromiseResult::fail(const QString &text)
{
    if (m_settled)
        return;
    m_error = text;
    settle();
}

void PromiseResult::settle()
{
    m_settled = true;
    // The handle is cleared before resuming, since the coroutine runs on inside resume() and may
    // drop its reference to this result; no member is touched afterwards.
    if (auto h = std::exchange(m_waiter, {}))
        h.resume();
}

StructurePtr PromiseResult::await_resume()
{
    if (m_error)
        throw PlatformError(*m_error);
    return m_reply;
}

namespace {
struct PromiseLink {
    std::shared_ptr<MainThreadPoster> poster;
    std::shared_ptr<PromiseResult> result;
};

void onPromiseChanged(GstPromise *promise, gpointer data)
{
    auto *link = static_cast<PromiseLink *>(data);
    const GstPromiseResult state = gst_promise_wait(promise); // already settled: returns at once
    if (state != GST_PROMISE_RESULT_REPLIED) {
        link->poster->post([result = link->result] { result->fail(QStringLiteral("the operation was interrupted")); });
        return;
    }
    const GstStructure *reply = gst_promise_get_reply(promise);
    StructurePtr copy;
    // The promise owns its reply, so the queued call needs a copy that outlives it. A missing
    // reply stays null and still counts as success.
    if (reply)
        copy = StructurePtr(gst_structure_copy(reply), gst_structure_free);
    link->poster->post([result = link->result, copy] {
        if (auto error = replyError(copy.get()))
            result->fail(*error);
        else
            result->resolve(copy);
    });
}
} // namespace

GstPromise *newPromise(const std::shared_ptr<MainThreadPoster> &poster, const std::shared_ptr<PromiseResult> &result)
{
    // The link lives as long as the promise, whose destroy notification deletes it.
    return gst_promise_new_with_change_func(onPromiseChanged, new PromiseLink{poster, result},
        [](gpointer data) { delete static_cast<PromiseLink *>(data); });
}

std::optional<QString> replyError(const GstStructure *reply)
{
    if (!reply || !gst_structure_has_field(reply, "error"))
        return std::nullopt;
    GError *error = nullptr;
    // If the field holds no GError, the pointer stays null and the fallback text is used.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    QString text = QString::fromUtf8(error && error->message ? error->message : "the operation failed");
    g_clear_error(&error);
    return text;
}

namespace {
// The m-line sections of an SDP text, each as its lines.
QList<QStringList> mediaSections(const QString &sdp)
{
    QList<QStringList> sections;
    const auto lines = sdp.split(QLatin1Char('\n'));
    for (QString line : lines) {
        // Trimming also removes the carriage return of CRLF line ends. Lines before the first "m="
        // are skipped, so a section's position equals its m-line index.
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m=")))
            sections.append(QStringList());
        else if (!sections.isEmpty())
            sections.last().append(line);
    }
    return sections;
}

std::optional<QString> midOf(const QStringList &section)
{
    for (const QString &line : section)
        if (line.startsWith(QLatin1String("a=mid:")))
            return line.mid(6);
    return std::nullopt;
}
} // namespace

std::optional<QString> midOfMLine(const QString &sdp, int index)
{
    const auto sections = mediaSections(sdp);
    if (index < 0 || index >= sections.size())
        return std::nullopt;
    return midOf(sections[index]);
}

std::optional<QString> msidStreamOfMLine(const QString &sdp, int index)
{
    const auto sections = mediaSections(sdp);
    if (index < 0 || index >= sections.size())
        return std::nullopt;
    for (const QString &line : sections[index]) {
        QString value;
        // Both forms reduce to "stream track": "a=ssrc:1234 msid:cam v0" leaves "cam v0", whose
        // first word, "cam", is the stream.
        if (line.startsWith(QLatin1String("a=msid:")))
            value = line.mid(7);
        else if (line.startsWith(QLatin1String("a=ssrc:")) && line.contains(QLatin1String(" msid:")))
            value = line.section(QLatin1String(" msid:"), 1);
        else
            continue;
        const QString stream = value.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
        // "-" is the id of no stream.
        if (!stream.isEmpty() && stream != u"-")
            return stream;
    }
    return std::nullopt;
}

std::optional<int> mLineOfMid(const QString &sdp, const QString &mid)
{
    const auto sections = mediaSections(sdp);
    for (int i = 0; i < sections.size(); ++i)
        if (midOf(sections[i]) == mid)
            return i;
    return std::nullopt;
}

} // namespace kestrove::gst
