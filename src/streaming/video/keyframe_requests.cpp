#include "streaming/video/keyframe_requests.h"

#include "core/logging.h"

#include <gst/video/video.h>

namespace kestrove::gst {

namespace {
// The depayloader asks for a keyframe when it finds a packet missing (VP8's also after each
// frame it drops while it waits for one), and always as a full intra request (FIR). Passed on
// only as the rules allow, and as a picture loss indication where the host takes one (the
// ordinary request; FIR is for new receivers).
GstPadProbeReturn onKeyframeRequest(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || !gst_video_event_is_force_key_unit(event) || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM)
        return GST_PAD_PROBE_OK;
    ReceiveRepair &repair = **static_cast<std::shared_ptr<ReceiveRepair> *>(data);
    if (!repair.keyframes.tryRequest(g_get_monotonic_time(), repair.roundTripUs.load(std::memory_order_relaxed),
            repair.liveness->lastPacketUs.load(std::memory_order_relaxed)))
        return GST_PAD_PROBE_DROP;
    bool pli = true;
    if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
        if (!gst_caps_is_empty(caps)) {
            const GstStructure *s = gst_caps_get_structure(caps, 0);
            pli = gst_structure_has_field(s, "rtcp-fb-nack-pli") || !gst_structure_has_field(s, "rtcp-fb-ccm-fir");
        }
        gst_caps_unref(caps);
    }
    qCDebug(lcWebRtc) << "keyframe requested by" << (pli ? "PLI" : "FIR");
    gst_event_unref(event);
    // The count numbers the request: the session gives a FIR a new sequence number only when it
    // changes, and a sender ignores a FIR whose number it has seen (RFC 5104).
    const guint count = repair.keyframeRequestCount.fetch_add(1, std::memory_order_relaxed) + 1;
    GST_PAD_PROBE_INFO_DATA(info) = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, !pli, count);
    return GST_PAD_PROBE_OK;
}

// A packet for the depayloader: the time to ask again if its keyframe never came.
GstPadProbeReturn onPacket(GstPad *pad, GstPadProbeInfo *, gpointer data)
{
    ReceiveRepair &repair = **static_cast<std::shared_ptr<ReceiveRepair> *>(data);
    if (repair.keyframes.retryDue(g_get_monotonic_time(), repair.roundTripUs.load(std::memory_order_relaxed),
            repair.jitterWaitUs.load(std::memory_order_relaxed))) {
        qCDebug(lcWebRtc) << "keyframe asked for again: none came";
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDepayloadedFrame(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    KeyframeRequests &keyframes = (*static_cast<std::shared_ptr<ReceiveRepair> *>(data))->keyframes;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        keyframes.frameArrived();
    else
        keyframes.keyframeArrived();
    return GST_PAD_PROBE_OK;
}
} // namespace

void watchKeyframes(GstElement *depayloader, const std::shared_ptr<ReceiveRepair> &repair)
{
    auto destroy = [](gpointer d) { delete static_cast<std::shared_ptr<ReceiveRepair> *>(d); };
    GstPad *sink = gst_element_get_static_pad(depayloader, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onKeyframeRequest,
        new std::shared_ptr<ReceiveRepair>(repair), destroy);
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, onPacket, new std::shared_ptr<ReceiveRepair>(repair), destroy);
    gst_object_unref(sink);
    GstPad *src = gst_element_get_static_pad(depayloader, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, onDepayloadedFrame, new std::shared_ptr<ReceiveRepair>(repair),
        destroy);
    gst_object_unref(src);
}

} // namespace kestrove::gst
