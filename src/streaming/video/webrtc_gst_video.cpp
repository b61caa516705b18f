#include "streaming/webrtc/webrtc_gst.h"

#include "core/logging.h"
#include "streaming/video/frame_target.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <qcoro/qcorofuture.h>
#include <array>
#include <atomic>
#include <thread>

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

FrameRouter::FrameRouter() { g_weak_ref_init(&m_decoder, nullptr); }

FrameRouter::~FrameRouter() { g_weak_ref_clear(&m_decoder); }

void FrameRouter::setDecoder(GstElement *decoder) { g_weak_ref_set(&m_decoder, decoder); }

GstElement *FrameRouter::decoder() { return static_cast<GstElement *>(g_weak_ref_get(&m_decoder)); }

void FrameRouter::setTarget(std::shared_ptr<FrameTarget> target)
{
    std::lock_guard lock(m_mutex);
    m_target = std::move(target);
}

void FrameRouter::clearTarget(const FrameTarget *target)
{
    std::lock_guard lock(m_mutex);
    if (m_target.get() == target)
        m_target.reset();
}

void FrameRouter::deliver(GstSample *sample)
{
    std::shared_ptr<FrameTarget> target;
    {
        std::lock_guard lock(m_mutex);
        target = m_target;
    }
    if (target)
        target->deliver(sample);
}

GstMediaStream::GstMediaStream(QString id, std::shared_ptr<FrameRouter> router, QObject *parent)
    : MediaStream(parent)
    , m_id(std::move(id))
    , m_router(std::move(router))
{
}

// ---------------------------------------------------------------------------------------------
// Decoding branches, linked on the streaming thread that reports the pad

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

// The depayloader asks for a keyframe after each packet it drops while it waits for one, and
// always as a full intra request (FIR). Passed on only as the rules allow, and as a picture
// loss indication where the host takes one (the ordinary request; FIR is for new receivers).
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
    GST_PAD_PROBE_INFO_DATA(info) = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, !pli, 0);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onDepayloadedFrame(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        (*static_cast<std::shared_ptr<ReceiveRepair> *>(data))->keyframes.keyframeArrived();
    return GST_PAD_PROBE_OK;
}

void watchKeyframes(GstElement *depayloader, const std::shared_ptr<ReceiveRepair> &repair)
{
    auto destroy = [](gpointer d) { delete static_cast<std::shared_ptr<ReceiveRepair> *>(d); };
    GstPad *sink = gst_element_get_static_pad(depayloader, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onKeyframeRequest,
        new std::shared_ptr<ReceiveRepair>(repair), destroy);
    gst_object_unref(sink);
    GstPad *src = gst_element_get_static_pad(depayloader, "src");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, onDepayloadedFrame, new std::shared_ptr<ReceiveRepair>(repair),
        destroy);
    gst_object_unref(src);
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

// ---------------------------------------------------------------------------------------------
// Renderer

namespace {
// The first connect of a process would wait for GStreamer's start, webrtcbin's DTLS
// certificate and the decoders' plugins; a thread prepares them while the user types.
QFuture<void> warmUp()
{
    static QFuture<void> done = [] {
        auto promise = std::make_shared<QPromise<void>>();
        QFuture<void> future = promise->future();
        promise->start();
        std::thread([promise] {
            try {
                ensureInitialized();
                // What a session's offer makes too: webrtcbin builds its transports (ICE, DTLS,
                // SRTP, SCTP) only then, and loading their plugins took 40 ms of a first offer.
                for (const char *name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "srtpenc",
                         "srtpdec", "sctpenc", "sctpdec", "rtpbin", "rtpjitterbuffer", "rtpptdemux", "rtpssrcdemux",
                         "rtprtxreceive", "rtpstorage", "rtpulpfecdec", "rtpredec", "dtlsdec", "rtph264depay", "h264parse",
                         "avdec_h264", "rtpvp8depay", "avdec_vp8", "rtpvp9depay", "vp9dec", "videoconvert", "appsink"}) {
                    if (GstElement *e = gst_element_factory_make(name, nullptr))
                        gst_object_unref(gst_object_ref_sink(e));
                }
            } catch (const std::exception &) {
                // initialize() reports it.
            }
            promise->finish();
        }).detach();
        // A program that quits at once must not exit under the thread: OpenSSL's exit-time
        // cleanup would pull the locks from under its DTLS certificate.
        qAddPostRoutine([] { warmUp().waitForFinished(); });
        return future;
    }();
    return done;
}
} // namespace

void prewarm() { warmUp(); }

GstVideoRenderer::GstVideoRenderer()
    : m_poster(MainThreadPoster::create())
    , m_frameSize(0, 0)
{
    m_target = std::make_shared<FrameTarget>(
        m_poster, [this](QSize size) { onFrameSize(size); }, [this] { onFrameReady(); });
}

GstVideoRenderer::~GstVideoRenderer()
{
    m_poster->close();
    m_target->setOutput(FrameTarget::Output::None, {});
    detachSource();
}

void GstVideoRenderer::setDetailedStats(bool on)
{
    m_detailedStats = on;
    updateDecoderProbes();
}

// The probes sit on the source's decoder, and only while detailed stats are on.
void GstVideoRenderer::updateDecoderProbes()
{
    m_decoderProbes.clear();
    if (!m_detailedStats || !m_source || !m_source->router())
        return;
    if (GstElement *decoder = m_source->router()->decoder()) {
        m_decoderProbes = timeElement(decoder, m_decodeTimer);
        gst_object_unref(decoder);
    }
}

QCoro::Task<> GstVideoRenderer::initialize()
{
    co_await warmUp();
    ensureInitialized();
}

void GstVideoRenderer::setSource(MediaStream *stream)
{
    detachSource();
    m_source = qobject_cast<GstMediaStream *>(stream);
    if (m_source && m_source->router())
        m_source->router()->setTarget(m_target);
    updateDecoderProbes();
}

void GstVideoRenderer::detachSource()
{
    if (m_source && m_source->router())
        m_source->router()->clearTarget(m_target.get());
    m_source.clear();
    m_decoderProbes.clear();
}

// The sink is used on the main thread only, where it is also destroyed: a QPointer is enough.
void GstVideoRenderer::setVideoSink(QVideoSink *sink)
{
    m_sink = sink;
    m_usesSink = sink != nullptr;
    m_target->setOutput(sink ? FrameTarget::Output::Frames : FrameTarget::Output::None, {});
}

void GstVideoRenderer::setImageSize(QSize size)
{
    m_sink.clear();
    m_usesSink = false;
    m_target->setOutput(size.isEmpty() ? FrameTarget::Output::None : FrameTarget::Output::Images, size);
}

QImage GstVideoRenderer::takeImage(QRegion *changed) { return m_target->takeImage(changed); }

QImage GstVideoRenderer::currentFrame() const { return m_target->snapshot(); }

VideoFrameStats GstVideoRenderer::frameStats() const
{
    VideoFrameStats stats = m_target->stats();
    stats.received = m_decodeTimer->entered.load(std::memory_order_relaxed);
    stats.decodeTimed = m_decodeTimer->timed.load(std::memory_order_relaxed);
    stats.decodeTimeUs = m_decodeTimer->totalUs.load(std::memory_order_relaxed);
    return stats;
}

QCoro::Task<> GstVideoRenderer::dispose()
{
    m_sink.clear();
    m_usesSink = false;
    m_target->setOutput(FrameTarget::Output::None, {});
    detachSource();
    co_return;
}

void GstVideoRenderer::onFrameReady()
{
    if (!m_usesSink) {
        emit imageReady();
        return;
    }
    const QVideoFrame frame = m_target->takeFrame();
    if (!m_sink)
        setVideoSink(nullptr); // its view is gone: stop making frames for it
    else if (frame.isValid())
        m_sink->setVideoFrame(frame);
}

void GstVideoRenderer::onFrameSize(QSize size)
{
    const QSizeF s(size);
    if (s == m_frameSize)
        return;
    m_frameSize = s;
    emit frameSizeChanged();
}

} // namespace kestrove::gst
