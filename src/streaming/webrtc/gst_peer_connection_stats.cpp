// The peer connection's statistics of the received video: webrtcbin's figures, the jitter
// buffers' own, and the time buffers spend in the jitter buffer, measured by pad probes that
// exist only while somebody asks for them.

#include "streaming/webrtc/gst_peer_connection.h"

#include "core/logging.h"
#include "streaming/repair/loss_recovery.h"
#include "streaming/webrtc/inbound_video_stats.h"
#include "streaming/webrtc/tuning.h"

#include <QCoreApplication>
#include <gst/webrtc/webrtc.h>

namespace kestrove::gst {

namespace {
// Zero stands both for a true zero and for a figure the jitter buffer did not give. The two times
// are in nanoseconds.
struct JitterBufferFigures {
    quint64 requested = 0;
    quint64 inTime = 0;
    quint64 late = 0;
    quint64 lost = 0;
    quint64 roundTripNs = 0;
    quint64 jitterNs = 0;
};

JitterBufferFigures jitterBufferFigures(GstElement *jitterBuffer)
{
    JitterBufferFigures f;
    GstStructure *stats = nullptr;
    // The property read hands over a structure that belongs to the caller, hence the free below.
    g_object_get(jitterBuffer, "stats", &stats, nullptr);
    if (!stats)
        return f;
    // The types must match the stored fields exactly, as gst_structure_get converts nothing; an
    // absent field leaves its zero in place.
    gst_structure_get(stats, "rtx-count", G_TYPE_UINT64, &f.requested, "rtx-success-count", G_TYPE_UINT64, &f.inTime,
        "num-late", G_TYPE_UINT64, &f.late, "num-lost", G_TYPE_UINT64, &f.lost, "rtx-rtt", G_TYPE_UINT64,
        &f.roundTripNs, "avg-jitter", G_TYPE_UINT64, &f.jitterNs, nullptr);
    gst_structure_free(stats);
    return f;
}
} // namespace

// Joins three sources: webrtcbin's asynchronous reply, the jitter buffer's own figures, and the
// counters shared with the timer, the repair and the router. Whatever needs the connection is read
// or copied before the co_await; the atomic counters are read after it, so they are slightly newer
// than the jitter buffer's figures.
QCoro::Task<InboundVideoStats> GstPeerConnection::getStats()
{
    throwIfClosed();
    if (m_detailedStats)
        watchJitterBuffers();
    // Keeps the list from growing with each poll, since nothing removes a result at the moment it
    // settles.
    std::erase_if(m_pendingStats, [](const auto &r) { return r->settled(); });
    auto result = std::make_shared<PromiseResult>();
    // Listed before the signal goes out, so that failPendingStats can reach this call as long as
    // it waits.
    m_pendingStats.push_back(result);
    GstPromise *promise = newPromise(m_poster, result);
    g_signal_emit_by_name(m_webrtc, "get-stats", nullptr, promise);
    // webrtcbin holds its own reference while it gathers the answer, so ours can go at once.
    gst_promise_unref(promise);
    const std::shared_ptr<DwellTimer> jitter = m_jitterTimer;
    const QString codec = m_videoCodec;
    const std::optional<quint32> ssrc = m_videoSsrc;
    const std::shared_ptr<ReceiveRepair> repair = m_repair;
    const std::shared_ptr<FrameRouter> router = m_videoRouter;
    JitterBufferFigures repairFigures;
    guint latencyMs = 0;
    forEachJitterBuffer(m_webrtc, [&](GstElement *element, std::optional<quint32> elementSsrc) {
        // The first test matters: without it, an unknown video SSRC would equal the empty one of
        // an unnamed buffer. With no match, the repair figures and the latency stay 0.
        if (ssrc && elementSsrc == ssrc) {
            repairFigures = jitterBufferFigures(element);
            g_object_get(element, "latency", &latencyMs, nullptr);
        }
    });

    // The connection may be gone when this resumes: nothing below touches it.
    AwaitPromise awaiter{result.get()};
    const StructurePtr reply = co_await awaiter;
    if (lcWebRtc().isDebugEnabled() && reply) {
        gchar *text = gst_structure_to_string(reply.get());
        qCDebug(lcWebRtc) << "stats:" << text;
        g_free(text);
    }
    // A null reply gives default figures here, and the counters below are filled in all the same.
    InboundVideoStats stats = parseInboundVideoStats(reply.get(), ssrc);
    // webrtcbin's codec entries are empty: the codec is the one the video was linked for.
    if (stats.hasVideo)
        stats.codec = codec;
    stats.jitterBufferEmittedCount = jitter->timed.load(std::memory_order_relaxed);
    // Microseconds to seconds: a total of 2,500,000 becomes 2.5, which over 500 timed packets is a
    // mean of 5 ms. Count and sum are separate relaxed loads, so they may be a packet apart while
    // data flows.
    stats.jitterBufferDelaySeconds = double(jitter->totalUs.load(std::memory_order_relaxed)) / 1e6;
    stats.keyframesReceived = repair->keyframes.keyframes.load(std::memory_order_relaxed);
    stats.keyframeRequestsHeld = repair->keyframes.held.load(std::memory_order_relaxed);
    stats.retransmissionsRequested = repairFigures.requested;
    stats.retransmissionsInTime = repairFigures.inTime;
    stats.packetsTooLate = repairFigures.late;
    stats.packetsGivenUp = repairFigures.lost;
    stats.jitterBufferLatencyMs = latencyMs;
    stats.framesPaced = router ? router->pacer.held.load(std::memory_order_relaxed) : 0;
    co_return stats;
}

// Turning it off, or on after closing, drops the probes but not m_jitterTimer, so its totals carry
// on from where they were when timing resumes.
void GstPeerConnection::setDetailedStats(bool on)
{
    m_detailedStats = on;
    if (on && !m_closed) {
        watchJitterBuffers();
    } else {
        m_jitterProbes.clear();
        m_timedJitterBuffers.clear();
    }
}

// There is a jitter buffer per SSRC, created as a stream starts: they are looked for again
// on each poll until the video's is found. Their caps name only the SSRC.
void GstPeerConnection::watchJitterBuffers()
{
    if (!m_webrtc || !m_videoSsrc)
        return;
    forEachJitterBuffer(m_webrtc, [this](GstElement *element, std::optional<quint32> ssrc) {
        // m_videoSsrc is set here, so a buffer whose caps do not name an SSRC yet compares unequal
        // and is tried again on a later call. The search in the list keeps a buffer from being
        // probed twice, which would feed each packet to the timer twice.
        if (ssrc != m_videoSsrc
            || std::find(m_timedJitterBuffers.begin(), m_timedJitterBuffers.end(), element) != m_timedJitterBuffers.end())
            return;
        m_timedJitterBuffers.push_back(element);
        for (PadProbe &p : timeElement(element, m_jitterTimer))
            m_jitterProbes.push_back(std::move(p));
    });
}

void forEachJitterBuffer(GstElement *webrtc, const std::function<void(GstElement *, std::optional<quint32>)> &f)
{
    // Recursive, because the jitter buffers sit in a bin inside webrtcbin rather than directly in
    // it.
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(element);
        // Matched by factory name, as element names are per instance. The factory belongs to the
        // element and is not unreferenced here.
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
            GstPad *sink = gst_element_get_static_pad(element, "sink");
            GstCaps *caps = sink ? gst_pad_get_current_caps(sink) : nullptr;
            const GstStructure *s = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
            guint ssrc = 0;
            const bool named = s && gst_structure_get_uint(s, "ssrc", &ssrc);
            // The structure `s` belongs to the caps; the SSRC has been copied out by now, so they
            // can be released.
            if (caps)
                gst_caps_unref(caps);
            if (sink)
                gst_object_unref(sink);
            // The iterator's value keeps the element alive only for this call: `f` must take its
            // own reference to use the element later.
            f(element, named ? std::optional<quint32>(ssrc) : std::nullopt);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}


// Feeds each matching buffer's measurements to m_jitterWait, applies the wait it answers with, and
// publishes the round trip and wait in m_repair as microseconds.
void GstPeerConnection::adaptToLink()
{
    if (!m_webrtc)
        return;
    forEachJitterBuffer(m_webrtc, [this](GstElement *element, std::optional<quint32> ssrc) {
        // Until the video's SSRC is known every jitter buffer passes, and the last one visited
        // leaves its values in m_repair.
        if (m_videoSsrc && ssrc != m_videoSsrc)
            return;
        const JitterBufferFigures f = jitterBufferFigures(element);
        // Our own timing of repairs first; the jitter buffer's until there is enough of it.
        const qint64 roundTripUs = m_repair->repairTimes.roundTripUs().value_or(qint64(f.roundTripNs / 1000));
        // Zero means not measured yet; the previously stored round trip is then kept.
        if (roundTripUs > 0)
            m_repair->roundTripUs.store(roundTripUs, std::memory_order_relaxed);
        guint current = 0;
        g_object_get(element, "latency", &current, nullptr);
        // Times go in as milliseconds: 45,000 us of round trip becomes 45.0, and 3,000,000 ns of
        // jitter becomes 3.0. An empty answer leaves the latency as it is.
        const std::optional<unsigned> wanted = m_jitterWait.update(m_linkClock.elapsed(),
            roundTripUs > 0 ? std::optional<double>(double(roundTripUs) / 1e3) : std::nullopt,
            double(f.jitterNs) / 1e6, f.late, current);
        if (wanted) {
            qCDebug(lcWebRtc) << "jitter buffer wait" << current << "->" << *wanted << "ms (round trip"
                              << roundTripUs / 1000 << "ms, jitter buffer's" << f.roundTripNs / 1000000 << "ms, jitter" << f.jitterNs / 1000000 << "ms," << f.late
                              << "late)";
            g_object_set(element, "latency", guint(*wanted), nullptr);
        }
        // Stored even when nothing changed, so the shared value follows the element's: a wait of
        // 80 ms is stored as 80000.
        m_repair->jitterWaitUs.store(qint64(wanted.value_or(current)) * 1000, std::memory_order_relaxed);
    });
}

// A destroyed connection's poster no longer delivers: the answer comes from the application
// object instead, after the connection is gone.
void GstPeerConnection::failPendingStats(const QString &text)
{
    // Null when no application object exists, and then nothing is queued. The list is emptied
    // before the loop, so a second call does not fail the same results again, and each queued call
    // holds its own reference to its result.
    QCoreApplication *app = QCoreApplication::instance();
    for (const auto &result : std::exchange(m_pendingStats, {})) {
        if (app && !result->settled())
            QMetaObject::invokeMethod(
                app, [result, text] { result->fail(text); }, Qt::QueuedConnection);
    }
}

} // namespace kestrove::gst
