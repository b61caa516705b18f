// webrtcbin's own figures of the received video, read on demand.

#include "streaming/webrtc/inbound_video_stats.h"

#include "streaming/webrtc/webrtc_gst_util.h"

#include <gst/webrtc/webrtc.h>
#include <cmath>
#include <vector>

namespace kestrove::gst {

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

} // namespace kestrove::gst
