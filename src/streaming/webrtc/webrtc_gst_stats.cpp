// Statistics of the received video: webrtcbin's own figures, read on demand, and the times
// buffers spend in the jitter buffer and the decoder, measured by pad probes that exist only
// while somebody asks for them.

#include "streaming/webrtc/webrtc_gst.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <gst/webrtc/webrtc.h>
#include <cmath>

namespace kestrove::gst {

// ---------------------------------------------------------------------------------------------
// Dwell times

std::optional<quint64> DwellTimer::keyOf(GstBuffer *buffer) const
{
    if (m_key == Key::Timestamp) {
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        return GST_CLOCK_TIME_IS_VALID(pts) ? std::optional<quint64>(pts) : std::nullopt;
    }
    guint8 header[4];
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header || (header[0] >> 6) != 2)
        return std::nullopt;
    return quint64(header[2]) << 8 | header[3];
}

size_t DwellTimer::slotOf(quint64 key) const
{
    // Sequence numbers follow each other; timestamps step by a frame's duration, which
    // would crowd a few slots: they are spread by a multiplicative hash.
    static_assert(std::tuple_size_v<decltype(m_slots)> == 512);
    return m_key == Key::RtpSequence ? size_t(key % 512) : size_t((key * 0x9E3779B97F4A7C15ull) >> 55);
}

void DwellTimer::enter(GstBuffer *buffer)
{
    entered.fetch_add(1, std::memory_order_relaxed);
    const auto key = keyOf(buffer);
    if (!key)
        return;
    const gint64 now = g_get_monotonic_time();
    std::lock_guard lock(m_mutex);
    m_slots[slotOf(*key)] = Slot{*key, now};
}

void DwellTimer::leave(GstBuffer *buffer)
{
    const auto key = keyOf(buffer);
    if (!key)
        return;
    gint64 since = -1;
    {
        std::lock_guard lock(m_mutex);
        Slot &slot = m_slots[slotOf(*key)];
        if (slot.key == *key)
            since = std::exchange(slot.sinceUs, -1);
    }
    // Unmatched: entered before the probes came, or a buffer the element made itself.
    if (since < 0)
        return;
    totalUs.fetch_add(quint64(std::max<gint64>(0, g_get_monotonic_time() - since)), std::memory_order_relaxed);
    timed.fetch_add(1, std::memory_order_relaxed);
}

PadProbe::~PadProbe()
{
    if (m_pad) {
        gst_pad_remove_probe(m_pad, m_id);
        gst_object_unref(m_pad);
    }
}

namespace {
template <void (DwellTimer::*step)(GstBuffer *)>
GstPadProbeReturn onTimedBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    DwellTimer &timer = **static_cast<std::shared_ptr<DwellTimer> *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        (timer.*step)(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            (timer.*step)(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

template <void (DwellTimer::*step)(GstBuffer *)>
std::optional<PadProbe> probe(GstElement *element, const char *padName, const std::shared_ptr<DwellTimer> &timer)
{
    GstPad *pad = gst_element_get_static_pad(element, padName);
    if (!pad)
        return std::nullopt;
    const gulong id = gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onTimedBuffer<step>, new std::shared_ptr<DwellTimer>(timer),
        [](gpointer d) { delete static_cast<std::shared_ptr<DwellTimer> *>(d); });
    return PadProbe(pad, id);
}
} // namespace

std::vector<PadProbe> timeElement(GstElement *element, const std::shared_ptr<DwellTimer> &timer)
{
    std::vector<PadProbe> probes;
    // The way out first: a buffer must not leave unseen after it was seen entering.
    if (auto out = probe<&DwellTimer::leave>(element, "src", timer))
        probes.push_back(std::move(*out));
    if (auto in = probe<&DwellTimer::enter>(element, "sink", timer))
        probes.push_back(std::move(*in));
    return probes;
}

// ---------------------------------------------------------------------------------------------
// webrtcbin's figures

namespace {
std::optional<double> doubleField(const GstStructure *s, const char *name)
{
    double value = 0;
    if (gst_structure_get_double(s, name, &value) && std::isfinite(value))
        return value;
    return std::nullopt;
}

quint64 countField(const GstStructure *s, const char *name)
{
    guint64 u64 = 0;
    guint u32 = 0;
    gint64 i64 = 0;
    gint i32 = 0;
    if (gst_structure_get_uint64(s, name, &u64))
        return u64;
    if (gst_structure_get_uint(s, name, &u32))
        return u32;
    if (gst_structure_get_int64(s, name, &i64))
        return quint64(std::max<gint64>(0, i64));
    if (gst_structure_get_int(s, name, &i32))
        return quint64(std::max(0, i32));
    return 0;
}

qint64 signedField(const GstStructure *s, const char *name)
{
    gint64 i64 = 0;
    gint i32 = 0;
    if (gst_structure_get_int64(s, name, &i64))
        return i64;
    if (gst_structure_get_int(s, name, &i32))
        return i32;
    return qint64(countField(s, name));
}

GstWebRTCStatsType statsType(const GstStructure *s)
{
    GstWebRTCStatsType type = GstWebRTCStatsType(0);
    gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr);
    return type;
}

// The stats entries of a reply: one field per entry, each a structure.
std::vector<const GstStructure *> entries(const GstStructure *stats)
{
    std::vector<const GstStructure *> out;
    for (int i = 0; i < gst_structure_n_fields(stats); ++i) {
        const GValue *value = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, guint(i)));
        if (value && G_VALUE_HOLDS(value, GST_TYPE_STRUCTURE))
            out.push_back(gst_value_get_structure(value));
    }
    return out;
}

// GStreamer's own figures of an entry's RTP source, nested in it.
const GstStructure *sourceStats(const GstStructure *entry)
{
    const GValue *value = gst_structure_get_value(entry, "gst-rtpsource-stats");
    return value && G_VALUE_HOLDS(value, GST_TYPE_STRUCTURE) ? gst_value_get_structure(value) : nullptr;
}

const GstStructure *entryWithId(const std::vector<const GstStructure *> &all, const char *id)
{
    if (!id)
        return nullptr;
    for (const GstStructure *s : all)
        if (g_strcmp0(gst_structure_get_string(s, "id"), id) == 0)
            return s;
    return nullptr;
}
} // namespace

InboundVideoStats parseInboundVideoStats(const GstStructure *stats, std::optional<quint32> videoSsrc)
{
    InboundVideoStats out;
    if (!stats)
        return out;
    const auto all = entries(stats);
    const GstStructure *inbound = nullptr;
    for (const GstStructure *s : all) {
        if (statsType(s) != GST_WEBRTC_STATS_INBOUND_RTP)
            continue;
        guint ssrc = 0;
        bool video = false;
        if (videoSsrc) {
            video = gst_structure_get_uint(s, "ssrc", &ssrc) && ssrc == *videoSsrc;
        } else {
            // With BUNDLE, webrtcbin 1.22 gives every stream the same "kind" and codec; the
            // RTP source's clock rate tells video (90 kHz) from audio.
            gint clockRate = 0;
            const GstStructure *source = sourceStats(s);
            video = source && gst_structure_get_int(source, "clock-rate", &clockRate) && clockRate == 90000;
        }
        // With several (an SSRC change), the one that received the most.
        if (video && (!inbound || countField(s, "packets-received") > countField(inbound, "packets-received")))
            inbound = s;
    }
    if (!inbound)
        return out;
    out.hasVideo = true;
    out.packetsReceived = countField(inbound, "packets-received");
    out.bytesReceived = countField(inbound, "bytes-received");
    out.jitterSeconds = doubleField(inbound, "jitter");
    out.nacksSent = countField(inbound, "nack-count");
    out.plisSent = countField(inbound, "pli-count");
    out.firsSent = countField(inbound, "fir-count");
    // webrtcbin 1.22 reports 0 lost on the entry itself; the RTP source counts them, as
    // expected less received, which reads -1 on a stream that lost nothing.
    const GstStructure *source = sourceStats(inbound);
    out.packetsLost = std::max<qint64>(0,
        source && gst_structure_has_field(source, "packets-lost") ? signedField(source, "packets-lost")
                                                                  : signedField(inbound, "packets-lost"));
    // A receiver knows the round trip only if the stack works it out from the sender's
    // reports; webrtcbin 1.22 does not, but a later one may.
    if (const GstStructure *remote = entryWithId(all, gst_structure_get_string(inbound, "remote-id")))
        out.roundTripSeconds = doubleField(remote, "round-trip-time");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Peer connection

namespace {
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
    g_object_get(jitterBuffer, "stats", &stats, nullptr);
    if (!stats)
        return f;
    gst_structure_get(stats, "rtx-count", G_TYPE_UINT64, &f.requested, "rtx-success-count", G_TYPE_UINT64, &f.inTime,
        "num-late", G_TYPE_UINT64, &f.late, "num-lost", G_TYPE_UINT64, &f.lost, "rtx-rtt", G_TYPE_UINT64,
        &f.roundTripNs, "avg-jitter", G_TYPE_UINT64, &f.jitterNs, nullptr);
    gst_structure_free(stats);
    return f;
}
} // namespace

QCoro::Task<InboundVideoStats> GstPeerConnection::getStats()
{
    throwIfClosed();
    if (m_detailedStats)
        watchJitterBuffers();
    std::erase_if(m_pendingStats, [](const auto &r) { return r->settled(); });
    auto result = std::make_shared<PromiseResult>();
    m_pendingStats.push_back(result);
    GstPromise *promise = newPromise(m_poster, result);
    g_signal_emit_by_name(m_webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    const std::shared_ptr<DwellTimer> jitter = m_jitterTimer;
    const QString codec = m_videoCodec;
    const std::optional<quint32> ssrc = m_videoSsrc;
    const std::shared_ptr<ReceiveRepair> repair = m_repair;
    JitterBufferFigures repairFigures;
    guint latencyMs = 0;
    forEachJitterBuffer(m_webrtc, [&](GstElement *element, std::optional<quint32> elementSsrc) {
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
    InboundVideoStats stats = parseInboundVideoStats(reply.get(), ssrc);
    // webrtcbin's codec entries are empty: the codec is the one the video was linked for.
    if (stats.hasVideo)
        stats.codec = codec;
    stats.jitterBufferEmittedCount = jitter->timed.load(std::memory_order_relaxed);
    stats.jitterBufferDelaySeconds = double(jitter->totalUs.load(std::memory_order_relaxed)) / 1e6;
    stats.keyframesReceived = repair->keyframes.keyframes.load(std::memory_order_relaxed);
    stats.keyframeRequestsHeld = repair->keyframes.held.load(std::memory_order_relaxed);
    stats.retransmissionsRequested = repairFigures.requested;
    stats.retransmissionsInTime = repairFigures.inTime;
    stats.packetsTooLate = repairFigures.late;
    stats.packetsGivenUp = repairFigures.lost;
    stats.jitterBufferLatencyMs = latencyMs;
    co_return stats;
}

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
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
            GstPad *sink = gst_element_get_static_pad(element, "sink");
            GstCaps *caps = sink ? gst_pad_get_current_caps(sink) : nullptr;
            const GstStructure *s = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
            guint ssrc = 0;
            const bool named = s && gst_structure_get_uint(s, "ssrc", &ssrc);
            if (caps)
                gst_caps_unref(caps);
            if (sink)
                gst_object_unref(sink);
            f(element, named ? std::optional<quint32>(ssrc) : std::nullopt);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}


void GstPeerConnection::adaptToLink()
{
    if (!m_webrtc)
        return;
    forEachJitterBuffer(m_webrtc, [this](GstElement *element, std::optional<quint32> ssrc) {
        if (m_videoSsrc && ssrc != m_videoSsrc)
            return;
        const JitterBufferFigures f = jitterBufferFigures(element);
        if (f.roundTripNs > 0)
            m_repair->roundTripUs.store(qint64(f.roundTripNs / 1000), std::memory_order_relaxed);
        const unsigned wanted = jitterLatencyMs(f.roundTripNs ? std::optional<double>(double(f.roundTripNs) / 1e6)
                                                              : std::nullopt,
            double(f.jitterNs) / 1e6, tuning().jitterLatencyMs);
        guint current = 0;
        g_object_get(element, "latency", &current, nullptr);
        // Small changes are not worth the latency message each one posts.
        if (wanted > current + current / 10 || wanted + wanted / 10 < current) {
            qCDebug(lcWebRtc) << "jitter buffer wait" << current << "->" << wanted << "ms (round trip"
                              << f.roundTripNs / 1000000 << "ms, jitter" << f.jitterNs / 1000000 << "ms)";
            g_object_set(element, "latency", guint(wanted), nullptr);
        }
    });
}

// A destroyed connection's poster no longer delivers: the answer comes from the application
// object instead, after the connection is gone.
void GstPeerConnection::failPendingStats(const QString &text)
{
    QCoreApplication *app = QCoreApplication::instance();
    for (const auto &result : std::exchange(m_pendingStats, {})) {
        if (app && !result->settled())
            QMetaObject::invokeMethod(
                app, [result, text] { result->fail(text); }, Qt::QueuedConnection);
    }
}

} // namespace kestrove::gst
