// Decoding branches, linked on the streaming thread that reports the pad.

#include "streaming/video/decode_branch.h"

#include "core/logging.h"
#include "streaming/video/keyframe_requests.h"

#include <gst/app/gstappsink.h>
#include <vector>

namespace kestrove::gst {

namespace {
constexpr const char *transportCcExtension = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
}

GstCaps *videoReceiveCaps()
{
    GstCaps *caps = gst_caps_new_empty();
    auto codec = [](const char *name, int pt) {
        return gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
            name, "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
            "extmap-3", G_TYPE_STRING, transportCcExtension, nullptr);
    };
    gst_caps_append_structure(caps, codec("VP8", 96));
    gst_caps_append_structure(caps, codec("VP9", 98));
    GstStructure *h264 = codec("H264", 102);
    gst_structure_set(h264, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
        "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
    gst_caps_append_structure(caps, h264);
    return caps;
}

GstCaps *audioReceiveCaps()
{
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
        "OPUS", "payload", G_TYPE_INT, 111, "clock-rate", G_TYPE_INT, 48000, "encoding-params", G_TYPE_STRING, "2",
        "extmap-3", G_TYPE_STRING, transportCcExtension, nullptr);
}

namespace {
GstElement *make(const char *factory)
{
    return gst_element_factory_make(factory, nullptr);
}

// "stream track" from the caps field ssrc-<n>-msid that webrtcbin copies from the SDP.
std::pair<QString, QString> msidOf(const GstStructure *s)
{
    std::pair<QString, QString> ids;
    for (int i = 0; i < gst_structure_n_fields(s); ++i) {
        const char *name = gst_structure_nth_field_name(s, guint(i));
        if (!g_str_has_prefix(name, "ssrc-") || !g_str_has_suffix(name, "-msid"))
            continue;
        const char *value = gst_structure_get_string(s, name);
        const QStringList parts = QString::fromUtf8(value ? value : "").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!parts.isEmpty())
            ids.first = parts.value(0);
        ids.second = parts.value(1);
        break;
    }
    return ids;
}

GstFlowReturn onSample(GstAppSink *sink, gpointer data)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample) {
        FrameRouter &router = **static_cast<std::shared_ptr<FrameRouter> *>(data);
        const GstBuffer *buffer = gst_sample_get_buffer(sample);
        if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
            const qint64 now = g_get_monotonic_time();
            const qint64 at = router.pacer.showAtUs(now, qint64(GST_BUFFER_PTS(buffer) / 1000));
            if (at > now)
                g_usleep(gulong(at - now));
        }
        router.deliver(sample);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

// VP8 streams carry one token partition as a rule (browsers' encoders make one), which slice
// threads cannot split: above 1080p one thread no longer decodes a frame in its time, so frame
// threads are used there, one frame's delay being the price of keeping up. Chosen from each
// new size, before the decoder opens for it.
GstPadProbeReturn onVp8Caps(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    int width = 0, height = 0;
    if (caps && !gst_caps_is_empty(caps)) {
        const GstStructure *st = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(st, "width", &width);
        gst_structure_get_int(st, "height", &height);
    }
    const bool large = qint64(width) * height > qint64(1920) * 1088;
    qCDebug(lcWebRtc) << "VP8 of" << width << "x" << height << "decoded with" << (large ? "frame" : "slice") << "threads";
    gst_util_set_object_arg(G_OBJECT(data), "thread-type", large ? "frame" : "slice");
    return GST_PAD_PROBE_OK;
}

// The elements of a video branch, upstream first; empty when the codec is not one we decode.
std::vector<GstElement *> videoBranch(const QString &encoding, const std::shared_ptr<FrameRouter> &router)
{
    std::vector<const char *> names;
    if (encoding == QLatin1String("VP8"))
        names = {"rtpvp8depay", "avdec_vp8"};
    else if (encoding == QLatin1String("VP9"))
        names = {"rtpvp9depay", "vp9dec"};
    else if (encoding == QLatin1String("H264"))
        names = {"rtph264depay", "h264parse", "avdec_h264"};
    else
        return {};
    names.push_back("videoconvert");
    names.push_back("appsink");
    std::vector<GstElement *> elements;
    for (const char *name : names) {
        GstElement *e = make(name);
        if (!e) {
            for (GstElement *made : elements)
                gst_object_unref(gst_object_ref_sink(made));
            return {};
        }
        elements.push_back(e);
    }
    // Without these, a lost packet leaves the picture broken until the sender's next keyframe.
    g_object_set(elements.front(), "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
    // Slice threads: frame threads add a frame of delay per thread (33 ms at 30 fps, half of the
    // latency budget at 2160p), while one thread decodes even a 2160p H.264 frame within the
    // frame's time. Slices (x264's sliced threads, VP8's token partitions) then decode on both
    // cores; a single-slice stream stays on one (VP8 above 1080p: see onVp8Caps).
    GstElement *decoder = elements[elements.size() - 3];
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "thread-type")) {
        gst_util_set_object_arg(G_OBJECT(decoder), "thread-type", "slice");
        if (encoding == QLatin1String("VP8")) {
            GstPad *sink = gst_element_get_static_pad(decoder, "sink");
            gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onVp8Caps, decoder, nullptr);
            gst_object_unref(sink);
        }
    }
    router->setDecoder(decoder);

    GstElement *appsink = elements.back();
    GstCaps *caps = gst_caps_from_string("video/x-raw,format={I420,NV12}");
    g_object_set(appsink, "caps", caps, "sync", FALSE, "async", FALSE, "qos", FALSE, "enable-last-sample", FALSE,
        "max-buffers", 1, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::shared_ptr<FrameRouter>(router),
        [](gpointer d) { delete static_cast<std::shared_ptr<FrameRouter> *>(d); });
    return elements;
}
} // namespace

LinkedPad linkRemotePad(GstElement *webrtc, GstPad *pad, std::shared_ptr<ReceiveRepair> repair)
{
    LinkedPad linked;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    QString encoding;
    if (caps && !gst_caps_is_empty(caps)) {
        const GstStructure *s = gst_caps_get_structure(caps, 0);
        linked.kind = QString::fromUtf8(gst_structure_get_string(s, "media"));
        encoding = QString::fromUtf8(gst_structure_get_string(s, "encoding-name")).toUpper();
        linked.encoding = encoding;
        guint ssrc = 0;
        if (gst_structure_get_uint(s, "ssrc", &ssrc))
            linked.ssrc = ssrc;
        std::tie(linked.streamId, linked.trackId) = msidOf(s);
    }
    if (caps)
        gst_caps_unref(caps);
    // A stream id that the caps do not carry is looked up in the remote description's m-line.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver")) {
        GObject *transceiver = nullptr;
        g_object_get(pad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            guint mline = 0;
            g_object_get(transceiver, "mlineindex", &mline, nullptr);
            linked.mLineIndex = int(mline);
            g_object_unref(transceiver);
        }
    }
    gchar *padName = gst_pad_get_name(pad);
    if (linked.trackId.isEmpty())
        linked.trackId = QString::fromUtf8(padName);
    g_free(padName);

    std::vector<GstElement *> elements;
    if (linked.kind == QLatin1String("video")) {
        linked.router = std::make_shared<FrameRouter>();
        elements = videoBranch(encoding, linked.router);
    }
    if (elements.size() > 1 && repair)
        watchKeyframes(elements.front(), repair);
    if (elements.empty()) {
        GstElement *sink = make("fakesink");
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        elements.push_back(sink);
    }

    GstObject *parent = gst_element_get_parent(webrtc);
    GstBin *bin = GST_BIN(parent);
    for (GstElement *e : elements)
        gst_bin_add(bin, e);
    for (size_t i = 0; i + 1 < elements.size(); ++i)
        gst_element_link(elements[i], elements[i + 1]);
    for (auto it = elements.rbegin(); it != elements.rend(); ++it)
        gst_element_sync_state_with_parent(*it);
    if (elements.size() > 1 && lcWebRtc().isDebugEnabled()) {
        qCDebug(lcWebRtc) << "video stream from the host:" << encoding;
        // The depayloader lets the first frame through once it has a keyframe.
        GstPad *depaySrc = gst_element_get_static_pad(elements.front(), "src");
        gst_pad_add_probe(depaySrc, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad *, GstPadProbeInfo *, gpointer) {
            qCDebug(lcWebRtc) << "first whole frame received";
            return GST_PAD_PROBE_REMOVE;
        }, nullptr, nullptr);
        gst_object_unref(depaySrc);
    }
    GstPad *sinkPad = gst_element_get_static_pad(elements.front(), "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(parent);
    return linked;
}

} // namespace kestrove::gst
