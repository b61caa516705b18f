/*
 * Answers a viewer's WebRTC offer with a GStreamer pipeline that sends one video stream, raw
 * frames to encode or frames already encoded, and exchanges text over data channels. start()
 * builds the pipeline and applies the offer; the answer is created once the offer is applied and,
 * with video, the payloader's caps have arrived. GStreamer calls back on its own threads, so
 * callbacks carry a serial number rather than a pointer and post their work to the main thread,
 * where the serial is looked up again. Counters for stats() are the exception: GStreamer's threads
 * write them directly.
 */
#include "viewer_peer.h"

#include "streaming/repair/loss_recovery.h"

#include <QCoreApplication>
#include <QMutex>
#include <QRandomGenerator>
#include <atomic>
#include <bit>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <libyuv.h>
#include <memory>

// Filled on GStreamer's threads, read on the main thread.
struct SendCounters {
    // Written in start() before the pipeline exists, so the callbacks that compare against it need
    // no lock.
    quint32 ssrc = 0;
    // Packets asked for, not NACK messages; a packet asked for twice counts twice.
    std::atomic<quint64> nacks{0};
    std::atomic<quint64> plis{0};
    std::atomic<quint64> firs{0};
    std::atomic<quint64> keyframes{0};
    QMutex lock; // guards the two elements below
    // Both elements are held by a reference of ours, released in the peer's destructor.
    GstElement *rtxSend = nullptr;
    GstElement *session = nullptr;
};

namespace {

// Live peers by serial. There is no lock, so peers must be created, looked up and destroyed on the
// main thread.
QHash<quintptr, ViewerPeer *> &registry()
{
    static QHash<quintptr, ViewerPeer *> peers;
    return peers;
}

// Counts up and is not reused when a peer goes, so a late callback cannot reach a newer peer that
// happens to sit at the same address.
quintptr nextSerial = 1;

// What start() needs to know of the offer. An mline without a payload type is an error there,
// while no mline at all means a session with data channels only.
struct OfferVideo {
    int mline = -1; // -1: the offer asks for no video
    int payloadType = -1; // -1: none of the offered codecs is ours
    // Both must be listed in the chosen section, since the FEC packets travel inside RED.
    bool redAndUlpfec = false;
};

// The payload type that the offer gives our codec on its first live video section.
bool hasAttribute(const GstSDPMedia *media, const char *key)
{
    // Looks at keys only, because direction attributes such as "inactive" carry no value.
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a)
        if (qstrcmp(gst_sdp_media_get_attribute(media, a)->key, key) == 0)
            return true;
    return false;
}

// Settles on the first video section that can receive: its port is not 0 and it is neither
// inactive nor sendonly, which from the offerer's side means that it takes no media. Later video
// sections are not tried, even if that one lacks our codec. The mids of all sections are collected
// on the way.
OfferVideo findVideo(const GstSDPMessage *sdp, const QString &codec, QStringList *mids)
{
    OfferVideo found;
    const QByteArray wanted = codec == u"h264" ? QByteArrayLiteral("H264") : QByteArrayLiteral("VP8");
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
        const char *mid = gst_sdp_media_get_attribute_val(media, "mid");
        // A section without a mid still adds an empty entry, so that a position in the list equals
        // the m-line index. applyCandidate() relies on that.
        mids->append(QString::fromUtf8(mid ? mid : ""));
        if (found.mline >= 0 || qstrcmp(gst_sdp_media_get_media(media), "video") != 0
            || gst_sdp_media_get_port(media) == 0 || hasAttribute(media, "inactive")
            || hasAttribute(media, "sendonly"))
            continue;
        found.mline = int(i);
        bool red = false;
        bool ulpfec = false;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(media, a);
            if (qstrcmp(attr->key, "rtpmap") != 0 || !attr->value)
                continue;
            // A value such as "96 VP8/90000" gives payload type 96 and encoding "VP8"; the clock
            // rate is not looked at.
            const QList<QByteArray> parts = QByteArray(attr->value).split(' ');
            bool ok = false;
            const int pt = parts.value(0).toInt(&ok);
            const QByteArray encoding = parts.value(1).split('/').value(0).toUpper();
            // Noted before the skip below, since RED and ULPFEC may be listed before or after our
            // codec.
            red |= encoding == "RED";
            ulpfec |= encoding == "ULPFEC";
            // The first matching payload type wins, which follows the order of the offer's
            // attributes.
            if (!ok || found.payloadType >= 0 || encoding != wanted)
                continue;
            if (wanted == "H264") {
                // Our payloader fragments NAL units: the receiver must accept packetization-mode 1.
                bool mode1 = false;
                // The space after the number matters: payload type 10 must not match an fmtp line
                // that starts with "102 ". Without a matching line the payload type is passed over
                // and a later H264 entry may still fit.
                for (guint f = 0; f < gst_sdp_media_attributes_len(media); ++f) {
                    const GstSDPAttribute *fmtp = gst_sdp_media_get_attribute(media, f);
                    if (qstrcmp(fmtp->key, "fmtp") == 0 && fmtp->value
                        && QByteArray(fmtp->value).startsWith(QByteArray::number(pt) + ' ')
                        && QByteArray(fmtp->value).contains("packetization-mode=1"))
                        mode1 = true;
                }
                if (!mode1)
                    continue;
            }
            found.payloadType = pt;
        }
        found.redAndUlpfec = red && ulpfec;
    }
    return found;
}

// Returns an empty string for success, also when the promise was answered without a reply
// structure. It is called from change functions, where the promise is already settled, so the wait
// returns at once. A promise that ended in any way but a reply reads as "interrupted".
QString promiseError(GstPromise *promise)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return QStringLiteral("interrupted");
    const GstStructure *reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    GError *error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("failed");
    if (error)
        g_error_free(error);
    return text;
}

QString channelLabel(GstWebRTCDataChannel *channel)
{
    gchar *label = nullptr;
    // The property read returns a copy that has to be freed here.
    g_object_get(channel, "label", &label, nullptr);
    const QString text = QString::fromUtf8(label ? label : "");
    g_free(label);
    return text;
}

// Counts what the viewer asks of the video's SSRC: each NACK names a packet and a bitmask of the
// 16 after it.
void onFeedback(GObject *, guint type, guint fbtype, guint, guint mediaSsrc, GstBuffer *fci, gpointer data)
{
    auto *c = static_cast<SendCounters *>(data);
    // A PLI has no payload beyond its header, so it is handled before the code that needs a
    // feedback buffer.
    if (type == GST_RTCP_TYPE_PSFB && fbtype == GST_RTCP_PSFB_TYPE_PLI) {
        if (mediaSsrc == c->ssrc)
            ++c->plis;
        return;
    }
    const bool nack = type == GST_RTCP_TYPE_RTPFB && fbtype == GST_RTCP_RTPFB_TYPE_NACK;
    const bool fir = type == GST_RTCP_TYPE_PSFB && fbtype == GST_RTCP_PSFB_TYPE_FIR;
    GstMapInfo map;
    // The map comes last in the condition, so each early return leaves nothing mapped.
    if ((!nack && !fir) || !fci || !gst_buffer_map(fci, &map, GST_MAP_READ))
        return;
    if (nack && mediaSsrc == c->ssrc) {
        quint64 asked = 0;
        // An entry is a 16-bit packet number and a 16-bit mask. Number 100 with mask 0x0005 asks
        // for 100, 101 and 103: 1 + 2 set bits = 3. A tail shorter than four bytes is ignored.
        for (gsize at = 0; at + 4 <= map.size; at += 4)
            asked += 1 + std::popcount(unsigned(GST_READ_UINT16_BE(map.data + at + 2)));
        c->nacks += asked;
    } else if (fir) {
        // A FIR names its targets in its entries, not in the header.
        for (gsize at = 0; at + 8 <= map.size; at += 8) {
            // Entries are eight bytes and begin with the target SSRC. One message counts once,
            // even if it names our SSRC again.
            if (GST_READ_UINT32_BE(map.data + at) == c->ssrc) {
                ++c->firs;
                break;
            }
        }
    }
    gst_buffer_unmap(fci, &map);
}

// Picks out the two elements that stats() reads, by factory name. It is called both for elements
// already in the pipeline and for those added later, possibly on a GStreamer thread, so the first
// of each kind is kept under the lock.
void watchElement(GstElement *element, SendCounters *c)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    const char *kind = factory ? GST_OBJECT_NAME(factory) : "";
    if (qstrcmp(kind, "rtprtxsend") == 0) {
        // webrtcbin keeps 500 packets, about a second at 4 Mbit/s: a viewer behind a lossy path
        // asks for older ones at higher rates.
        g_object_set(element, "max-size-packets", 0u, "max-size-time", 1500u, nullptr);
        QMutexLocker lock(&c->lock);
        if (!c->rtxSend)
            c->rtxSend = GST_ELEMENT(gst_object_ref(element));
    } else if (qstrcmp(kind, "rtpsession") == 0) {
        QMutexLocker lock(&c->lock);
        // An element reported twice must not connect onFeedback twice, or each request would count
        // double.
        if (c->session)
            return;
        c->session = GST_ELEMENT(gst_object_ref(element));
        GObject *internal = nullptr;
        g_object_get(element, "internal-session", &internal, nullptr);
        if (internal) {
            // The handler holds a bare pointer to the counters. That works because the destructor
            // stops the pipeline in its body, before the m_counters member is destroyed.
            g_signal_connect(internal, "on-feedback-rtcp", G_CALLBACK(onFeedback), c);
            g_object_unref(internal);
        }
    }
}

// Looks through the session's per-source statistics for our own SSRC and returns its packet count,
// or 0 while the session does not know that source.
quint64 packetsSent(GstElement *session, quint32 ssrc)
{
    GstStructure *stats = nullptr;
    g_object_get(session, "stats", &stats, nullptr);
    if (!stats)
        return 0;
    quint64 packets = 0;
    // The list arrives as a GValueArray, a deprecated GLib type, hence the silenced warnings
    // around its use.
    const GValue *sources = gst_structure_get_value(stats, "source-stats");
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GValueArray *array = sources && G_VALUE_HOLDS_BOXED(sources)
        ? static_cast<const GValueArray *>(g_value_get_boxed(sources)) : nullptr;
    for (guint i = 0; array && i < array->n_values; ++i) {
        const GstStructure *source = gst_value_get_structure(g_value_array_get_nth(const_cast<GValueArray *>(array), i));
        guint sourceSsrc = 0;
        gboolean internal = FALSE;
        guint64 sent = 0;
        // "internal" marks sources that this side sends; the viewer's own sources are skipped.
        if (source && gst_structure_get_uint(source, "ssrc", &sourceSsrc) && sourceSsrc == ssrc
            && gst_structure_get_boolean(source, "internal", &internal) && internal
            && gst_structure_get_uint64(source, "packets-sent", &sent))
            packets = sent;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    gst_structure_free(stats);
    return packets;
}

} // namespace

// Null once the peer has been destroyed.
ViewerPeer *ViewerPeer::find(quintptr serial) { return registry().value(serial); }

// Queues f for the main thread and hands it the peer, or null if the peer is gone by then. The
// lookup happens when f runs, not when it is posted. Each f must therefore cope with null and
// still release any reference it brought along. The call is queued even from the main thread, so f
// does not run inside the caller.
template <typename F>
void ViewerPeer::onMain(quintptr serial, F f)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [serial, f = std::move(f)]() mutable { f(find(serial)); },
        Qt::QueuedConnection);
}

// Registers the peer at once, so that callbacks set up in start() can find it.
ViewerPeer::ViewerPeer(QString viewerId, VideoSettings video, IceSettings ice, QObject *parent)
    : QObject(parent), m_serial(nextSerial++), m_viewerId(std::move(viewerId)), m_video(std::move(video)),
      m_ice(std::move(ice)), m_counters(std::make_unique<SendCounters>())
{
    registry().insert(m_serial, this);
}

// Takes the peer apart in a fixed order: out of the registry, so that calls still queued find
// null, then the signal handlers off, then the pipeline stopped, and only then the references
// dropped. It also cleans up after a start() that returned false halfway.
ViewerPeer::~ViewerPeer()
{
    registry().remove(m_serial);
    // Without a pipeline none of the other GStreamer objects were made.
    if (!m_pipeline)
        return;
    const gpointer data = reinterpret_cast<gpointer>(m_serial);
    g_signal_handlers_disconnect_by_data(m_webrtc, data);
    g_signal_handlers_disconnect_by_data(m_pipeline, m_counters.get());
    for (GstWebRTCDataChannel *channel : std::as_const(m_channels)) {
        g_signal_handlers_disconnect_by_data(channel, data);
        gst_webrtc_data_channel_close(channel);
    }
    // The bus handler stays: messages queued on the bus would hold the pipeline alive.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    for (GstWebRTCDataChannel *channel : std::as_const(m_channels))
        g_object_unref(channel);
    if (m_appsrc)
        gst_object_unref(m_appsrc);
    gst_object_unref(m_webrtc);
    gst_object_unref(m_pipeline);
    if (m_counters->rtxSend)
        gst_object_unref(m_counters->rtxSend);
    if (m_counters->session)
        gst_object_unref(m_counters->session);
    // The pool is made by the first pushed frame, so it may be missing.
    if (m_framePool) {
        gst_buffer_pool_set_active(m_framePool, FALSE);
        gst_object_unref(m_framePool);
    }
}

// Returns false with error set when the offer or the pipeline cannot be used; whatever was built
// by then is left to the destructor. True means only that the offer was handed to webrtcbin. The
// outcome comes later, as answerReady or ended.
bool ViewerPeer::start(const QByteArray &offerSdp, QString *error)
{
    GstSDPMessage *sdp = nullptr;
    // An offer with a RED/ULPFEC pair per codec (GStreamer 1.24 and later) would leave the RED
    // we send without an rtx format in GStreamer 1.26's answer: answer as to one pair.
    const QByteArray onePair = kestrove::gst::withOneRedAndUlpfec(QString::fromUtf8(offerSdp)).toUtf8();
    if (gst_sdp_message_new_from_text(onePair.constData(), &sdp) != GST_SDP_OK || !sdp) {
        *error = QStringLiteral("the offer is not SDP");
        return false;
    }
    // Frees the parsed offer on each return path below.
    std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> sdpOwner(sdp, gst_sdp_message_free);
    if (gst_sdp_message_medias_len(sdp) == 0) {
        *error = QStringLiteral("the offer has no media section");
        return false;
    }
    const OfferVideo video = findVideo(sdp, m_video.codec, &m_offerMids);
    if (video.mline >= 0 && video.payloadType < 0) {
        *error = QStringLiteral("the offer lists no %1").arg(m_video.codec == u"h264" ? u"H.264 (packetization-mode 1)" : u"VP8");
        return false;
    }

    // Without video the pipeline is webrtcbin alone, and m_appsrc stays null.
    QString description = QStringLiteral("webrtcbin name=webrtc bundle-policy=max-bundle");
    if (video.mline >= 0) {
        // A fixed SSRC, so that the answer announces the one the payloader really sends.
        const quint32 ssrc = QRandomGenerator::global()->bounded(1u, 0x7fffffffu);
        m_counters->ssrc = ssrc;
        // With no interval a keyframe comes only when the viewer asks for one, as from a browser.
        // x264 reads a key-int-max of 0 as "automatic" (250 frames); 1 << 30 is its "infinite".
        const int keyframeEvery = qMax(1, qRound(m_video.fps * m_video.gopSeconds));
        const bool h264 = m_video.codec == u"h264";
        const QString keyframes = m_video.gopSeconds > 0
            ? QStringLiteral("%1=%2").arg(h264 ? "key-int-max" : "keyframe-max-dist").arg(keyframeEvery)
            : h264 ? QStringLiteral("key-int-max=%1").arg(1 << 30)
                   : QStringLiteral("keyframe-mode=disabled");
        // Has no %1: QString::arg() fills the lowest marker left, so the payload type lands in %2
        // and the SSRC in %3. The encoder string below does use %1 and takes its arguments in the
        // order keyframes, payload type, SSRC, bitrate.
        const QString payloader = h264
            ? QStringLiteral("rtph264pay name=pay pt=%2 ssrc=%3 config-interval=-1 aggregate-mode=zero-latency")
            : QStringLiteral("rtpvp8pay name=pay pt=%2 ssrc=%3 picture-id-mode=15-bit");
        const QString encoder = h264
            ? QStringLiteral("x264enc name=enc tune=zerolatency speed-preset=ultrafast bitrate=%4 %1 threads=2 "
                             "! video/x-h264,profile=constrained-baseline "
                             "! rtph264pay name=pay pt=%2 ssrc=%3 config-interval=-1 aggregate-mode=zero-latency")
            : QStringLiteral("vp8enc name=enc deadline=1 cpu-used=8 threads=2 target-bitrate=%4 %1 "
                             "error-resilient=partitions "
                             "! rtpvp8pay name=pay pt=%2 ssrc=%3 picture-id-mode=15-bit");
        // x264enc counts kbit/s, vp8enc bit/s.
        const qint64 bitrate = h264 ? m_video.bitrateKbps : qint64(m_video.bitrateKbps) * 1000;
        // I420 takes 1.5 bytes a pixel: 1920×1080 makes 3110400. The raw appsrc may queue two such
        // frames, the encoded one a single byte per pixel. Beyond that the leaky queue drops its
        // oldest buffers, so a slow encoder or network costs frames instead of delay.
        const int frameBytes = m_video.width * m_video.height * 3 / 2;
        // Frames come converted to I420 (pushFrame): videoconvert took 40 % of a core at 1080p.
        if (!m_video.encodedCaps.isEmpty()) {
            // Frames come encoded (pushEncoded), stamped as they are sent.
            description += QStringLiteral(" appsrc name=src is-live=true format=time max-bytes=%1 leaky-type=downstream ! ")
                               .arg(m_video.width * m_video.height)
                + payloader.arg(video.payloadType).arg(ssrc) + QStringLiteral(" ! webrtc.");
        } else
        description += QStringLiteral(" appsrc name=src is-live=true format=time do-timestamp=true max-bytes=%1 "
                                      "leaky-type=downstream caps=video/x-raw,format=I420,width=%2,height=%3,"
                                      "framerate=%4/1,colorimetry=bt601,interlace-mode=progressive ! ")
                           .arg(frameBytes * 2)
                           .arg(m_video.width)
                           .arg(m_video.height)
                           .arg(m_video.fps)
            + encoder.arg(keyframes).arg(video.payloadType).arg(ssrc).arg(bitrate) + QStringLiteral(" ! webrtc.");
    }
    GError *parseError = nullptr;
    m_pipeline = gst_parse_launch(description.toUtf8().constData(), &parseError);
    if (!m_pipeline || parseError) {
        *error = QStringLiteral("cannot build the pipeline: %1")
                     .arg(QString::fromUtf8(parseError ? parseError->message : "unknown error"));
        if (parseError)
            g_error_free(parseError);
        // gst_parse_launch can return a partly built pipeline along with an error. The pointer is
        // cleared so that the destructor does not release it again.
        if (m_pipeline) {
            gst_object_unref(m_pipeline);
            m_pipeline = nullptr;
        }
        return false;
    }
    m_webrtc = gst_bin_get_by_name(GST_BIN(m_pipeline), "webrtc");
    m_appsrc = gst_bin_get_by_name(GST_BIN(m_pipeline), "src");
    // Set as a property, the caps text needs no quoting for the launch syntax.
    if (m_appsrc && !m_video.encodedCaps.isEmpty()) {
        GstCaps *caps = gst_caps_from_string(m_video.encodedCaps.constData());
        g_object_set(m_appsrc, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }

    // Relays must be known before the offer is applied and ICE begins.
    for (const QString &turn : std::as_const(m_ice.turnServers)) {
        gboolean added = FALSE;
        g_signal_emit_by_name(m_webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
        if (!added) {
            *error = QStringLiteral("webrtcbin refuses the TURN server");
            return false;
        }
    }
    if (m_ice.relayOnly)
        g_object_set(m_webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

    // webrtcbin makes its RTP session and retransmission history as the offer is applied.
    g_signal_connect(m_pipeline, "deep-element-added",
        G_CALLBACK(+[](GstBin *, GstBin *, GstElement *element, gpointer c) {
            watchElement(element, static_cast<SendCounters *>(c));
        }),
        m_counters.get());
    // The signal reports only later additions; this pass covers the elements that were there
    // before it was connected.
    if (GstIterator *it = gst_bin_iterate_recurse(GST_BIN(m_pipeline))) {
        gst_iterator_foreach(
            it, [](const GValue *item, gpointer c) {
                watchElement(GST_ELEMENT(g_value_get_object(item)), static_cast<SendCounters *>(c));
            },
            m_counters.get());
        gst_iterator_free(it);
    }

    // The serial travels in the pointer argument and is not dereferenced. The destructor uses the
    // same value to find the handlers to disconnect.
    const gpointer data = reinterpret_cast<gpointer>(m_serial);
    GstBus *bus = gst_element_get_bus(m_pipeline);
    // Runs on whichever thread posts the message. Errors are passed on to fail() as text, and each
    // message is dropped, since no main loop here reads the bus.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer serial) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError *err = nullptr;
                gst_message_parse_error(message, &err, nullptr);
                const QString text = QString::fromUtf8(err ? err->message : "pipeline error");
                if (err)
                    g_error_free(err);
                onMain(quintptr(serial), [text](ViewerPeer *p) {
                    if (p)
                        p->fail(text);
                });
            }
            // A dropped message is ours to release; one left alive holds its source element.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        data, nullptr);
    gst_object_unref(bus);

    // Connected before the pipeline plays and the offer is applied, so that no candidate, channel
    // or state change is missed.
    g_signal_connect(m_webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), data);
    g_signal_connect(m_webrtc, "on-data-channel", G_CALLBACK(onDataChannel), data);
    g_signal_connect(m_webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), data);
    g_signal_connect(m_webrtc, "pad-added", G_CALLBACK(onIncomingPad), data);

    if (m_appsrc) {
        GstElement *pay = gst_bin_get_by_name(GST_BIN(m_pipeline), "pay");
        GstPad *paySrc = gst_element_get_static_pad(pay, "src");
        // The pad that webrtcbin created when the launch description linked the payloader to it.
        GstPad *webrtcSink = gst_pad_get_peer(paySrc);
        // The answer waits for the encoder's caps to reach webrtcbin.
        g_signal_connect(webrtcSink, "notify::caps", G_CALLBACK(onSinkCaps), data);
        gst_object_unref(webrtcSink);
        gst_object_unref(paySrc);
        gst_object_unref(pay);
        GstElement *enc = gst_bin_get_by_name(GST_BIN(m_pipeline), "enc");
        // Only the raw pipeline has an encoder. With encoded input the appsrc stands in for it,
        // with an extra reference to balance the unref below.
        if (!enc)
            enc = GST_ELEMENT(gst_object_ref(m_appsrc));
        GstPad *encSrc = gst_element_get_static_pad(enc, "src");
        // Sits ahead of the payloader, where a keyframe is still one buffer and not yet split into
        // packets. A buffer without the delta flag is a keyframe.
        gst_pad_add_probe(
            encSrc, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad *, GstPadProbeInfo *info, gpointer c) {
                if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT))
                    ++static_cast<SendCounters *>(c)->keyframes;
                return GST_PAD_PROBE_OK;
            },
            m_counters.get(), nullptr);
        gst_object_unref(encSrc);
        gst_object_unref(enc);
        GArray *transceivers = nullptr;
        // Linking the payloader already made the transceiver. Its settings shape the answer, so
        // they have to be in place before one is created.
        g_signal_emit_by_name(m_webrtc, "get-transceivers", &transceivers);
        for (guint i = 0; transceivers && i < transceivers->len; ++i) {
            auto *t = g_array_index(transceivers, GstWebRTCRTPTransceiver *, i);
            // do-nack makes the answer take the offer's RTX for our codec and resend from history.
            g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
            // FEC needs both our setting and the offer's support; 20 means about one FEC packet
            // for five of media.
            if (m_video.fec && video.redAndUlpfec)
                g_object_set(t, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage", 20u, nullptr);
        }
        if (transceivers)
            g_array_unref(transceivers);
    } else {
        // With no video there are no caps to wait for, and maybeAnswer() would otherwise hold the
        // answer back for good.
        m_capsReady = true;
    }

    // webrtcbin counts as closed in the NULL state and refuses descriptions, so the pipeline
    // starts before the offer is applied.
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = QStringLiteral("the pipeline does not start");
        return false;
    }

    GstSDPMessage *copy = nullptr;
    // The session description takes ownership of its SDP, while sdpOwner frees the original.
    gst_sdp_message_copy(sdp, &copy);
    GstWebRTCSessionDescription *offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, copy);
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer serial) {
            const QString err = promiseError(p);
            onMain(quintptr(serial), [err](ViewerPeer *peer) {
                if (peer)
                    peer->remoteApplied(err);
            });
        },
        data, nullptr);
    g_signal_emit_by_name(m_webrtc, "set-remote-description", offer, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    return true;
}

// Second step after start(), on the main thread. Candidates that came early are applied in the
// order of arrival; the list is emptied first, and later ones go straight to webrtcbin because the
// flag is set.
void ViewerPeer::remoteApplied(const QString &error)
{
    if (!error.isEmpty()) {
        fail(QStringLiteral("cannot apply the offer: %1").arg(error));
        return;
    }
    m_remoteApplied = true;
    const auto pending = std::exchange(m_pendingCandidates, {});
    for (const Candidate &c : pending)
        applyCandidate(c);
    maybeAnswer();
}

// Called when the offer is applied and when the caps arrive, in whichever order these happen. The
// call that finds both done requests the answer, and m_answerRequested keeps it to one.
void ViewerPeer::maybeAnswer()
{
    if (m_ended || m_answerRequested || !m_remoteApplied || !m_capsReady)
        return;
    m_answerRequested = true;
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer serial) {
            const QString err = promiseError(p);
            GstWebRTCSessionDescription *answer = nullptr;
            if (err.isEmpty()) {
                const GstStructure *reply = gst_promise_get_reply(p);
                if (reply)
                    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
            }
            // The shared pointer travels with the queued call, so the description is freed even if
            // the peer is gone when the call runs. Its deleter accepts the null of a failed
            // request.
            std::shared_ptr<GstWebRTCSessionDescription> held(answer, [](GstWebRTCSessionDescription *d) {
                if (d)
                    gst_webrtc_session_description_free(d);
            });
            onMain(quintptr(serial), [held, err](ViewerPeer *peer) {
                if (peer)
                    peer->answerCreated(held.get(), err);
            });
        },
        reinterpret_cast<gpointer>(m_serial), nullptr);
    g_signal_emit_by_name(m_webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

// The description is only borrowed for this call.
void ViewerPeer::answerCreated(GstWebRTCSessionDescription *answer, const QString &error)
{
    if (!answer) {
        fail(QStringLiteral("cannot create the answer: %1").arg(error.isEmpty() ? QStringLiteral("no answer") : error));
        return;
    }
    gchar *text = gst_sdp_message_as_text(answer->sdp);
    const QString sdp = QString::fromUtf8(text);
    g_free(text);
    // onIceCandidate() names a candidate's section from this list, so it is filled before the
    // local description starts ICE gathering.
    for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); ++i) {
        const char *mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(answer->sdp, i), "mid");
        m_answerMids.append(QString::fromUtf8(mid ? mid : ""));
    }
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer serial) {
            const QString err = promiseError(p);
            // Success needs no action, since the answer has already gone out.
            if (err.isEmpty())
                return;
            onMain(quintptr(serial), [err](ViewerPeer *peer) {
                if (peer)
                    peer->fail(QStringLiteral("cannot apply the answer: %1").arg(err));
            });
        },
        reinterpret_cast<gpointer>(m_serial), nullptr);
    g_signal_emit_by_name(m_webrtc, "set-local-description", answer, promise);
    gst_promise_unref(promise);
    // Sent without waiting for the local description to be applied. Candidates are queued to the
    // main thread, so their signals come after this one.
    emit answerReady(sdp);
}

// Candidates can arrive before webrtcbin has taken the offer. They are held until remoteApplied().
void ViewerPeer::addRemoteCandidate(const QString &candidate, const std::optional<QString> &sdpMid,
                                    std::optional<int> sdpMLineIndex)
{
    const Candidate c{candidate, sdpMid, sdpMLineIndex};
    if (!m_remoteApplied) {
        // Bounds what a viewer can make us hold: from the 257th early candidate on they are
        // dropped.
        if (m_pendingCandidates.size() < 256)
            m_pendingCandidates.append(c);
        return;
    }
    applyCandidate(c);
}

// Finds the m-line a candidate belongs to: the index wins over the mid, and with neither it is
// section 0. With mids "a" and "b", the mid "b" gives 1; an unknown mid gives -1 and the candidate
// is dropped. An empty candidate only marks the end of the list and is skipped.
void ViewerPeer::applyCandidate(const Candidate &c)
{
    if (m_ended || !m_webrtc || c.candidate.isEmpty())
        return;
    int mline = 0;
    if (c.sdpMLineIndex)
        mline = *c.sdpMLineIndex;
    else if (c.sdpMid)
        mline = int(m_offerMids.indexOf(*c.sdpMid));
    if (mline < 0 || mline >= m_offerMids.size())
        return;
    g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(mline), c.candidate.toUtf8().constData());
}


// Converts one frame and queues it for the encoder. Frames of another size or format are dropped
// without a report, as are all frames when the peer was set up for encoded input. The pixels are
// converted into our own buffer, so the image is free for reuse on return.
void ViewerPeer::pushFrame(const QImage &frame)
{
    if (!m_appsrc || m_ended || !m_video.encodedCaps.isEmpty() || frame.size() != QSize(m_video.width, m_video.height)
        || frame.format() != QImage::Format_RGB32)
        return;
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(m_video.width), guint(m_video.height));
    // Pooled: a fresh buffer per frame costs page faults.
    if (!m_framePool) {
        m_framePool = gst_buffer_pool_new();
        GstCaps *caps = gst_video_info_to_caps(&info);
        GstStructure *config = gst_buffer_pool_get_config(m_framePool);
        // Starts with 2 buffers and has no upper limit (0), so acquiring one does not wait for the
        // encoder to return another.
        gst_buffer_pool_config_set_params(config, caps, guint(GST_VIDEO_INFO_SIZE(&info)), 2, 0);
        gst_caps_unref(caps);
        if (!gst_buffer_pool_set_config(m_framePool, config) || !gst_buffer_pool_set_active(m_framePool, TRUE)) {
            gst_object_unref(m_framePool);
            m_framePool = nullptr;
            return;
        }
    }
    GstBuffer *buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(m_framePool, &buffer, nullptr) != GST_FLOW_OK || !buffer)
        return;
    GstVideoFrame out;
    if (!gst_video_frame_map(&out, &info, buffer, GST_MAP_WRITE)) {
        // Hands the buffer back to the pool.
        gst_buffer_unref(buffer);
        return;
    }
    // BT.601, as the caps say (and as VP8 always is).
    libyuv::ARGBToI420(frame.constBits(), int(frame.bytesPerLine()),
        static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0),
        static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&out, 1),
        static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(&out, 2),
        m_video.width, m_video.height);
    gst_video_frame_unmap(&out);
    // The push takes over the buffer. It carries no timestamp here, because this appsrc stamps
    // buffers itself (do-timestamp).
    gst_app_src_push_buffer(GST_APP_SRC(m_appsrc), buffer);
}

// Sends one frame of an encoded loop. The caller keeps its reference to the frame, which can be
// sent again on the next round.
void ViewerPeer::pushEncoded(GstBuffer *frame)
{
    if (!m_appsrc || m_ended || m_video.encodedCaps.isEmpty())
        return;
    // The loop's timestamps are rewritten to the pipeline's running time now.
    GstClock *clock = gst_element_get_clock(m_appsrc);
    // An element has no clock until the pipeline has been set playing; until then frames are
    // dropped.
    if (!clock)
        return;
    // Running time is clock time less base time: a clock at 103 s and a base of 100 s give 3 s.
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(m_appsrc);
    gst_object_unref(clock);
    // The copy has timestamps of its own, so the buffer in the loop is left as it was.
    GstBuffer *buffer = gst_buffer_copy(frame);
    GST_BUFFER_PTS(buffer) = now;
    GST_BUFFER_DTS(buffer) = now;
    gst_app_src_push_buffer(GST_APP_SRC(m_appsrc), buffer);
}

// A snapshot from the main thread. Counts whose element has not appeared yet stay at the defaults
// of SendStats.
SendStats ViewerPeer::stats() const
{
    SendStats s;
    GstElement *rtxSend = nullptr;
    GstElement *session = nullptr;
    {
        // Held only to take references. The property reads below call into GStreamer, and
        // watchElement() may want this lock on another thread meanwhile.
        QMutexLocker lock(&m_counters->lock);
        if (m_counters->rtxSend)
            rtxSend = GST_ELEMENT(gst_object_ref(m_counters->rtxSend));
        if (m_counters->session)
            session = GST_ELEMENT(gst_object_ref(m_counters->session));
    }
    if (rtxSend) {
        guint resent = 0;
        g_object_get(rtxSend, "num-rtx-packets", &resent, nullptr);
        s.retransmitted = resent;
        gst_object_unref(rtxSend);
    }
    if (session) {
        s.packets = packetsSent(session, m_counters->ssrc);
        gst_object_unref(session);
    }
    // Read after the resent packets: every one of them was asked for first.
    s.nacks = m_counters->nacks;
    s.plis = m_counters->plis;
    s.firs = m_counters->firs;
    s.keyframes = m_counters->keyframes;
    return s;
}

// Best effort: text for an unknown label, for a channel that is not open or after the end is
// dropped, and a failed send is not reported.
void ViewerPeer::sendText(const QString &label, const QByteArray &text)
{
    GstWebRTCDataChannel *channel = m_channels.value(label);
    if (!channel || m_ended)
        return;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        return;
    GError *error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel, text.constData(), &error) && error)
        g_error_free(error);
}

// Takes over the caller's reference. A channel already kept drops the extra one, and another
// channel with the same label replaces the earlier one. This lets onDataChannel() and
// onMessageString() both deliver a channel, in either order.
void ViewerPeer::keepChannel(GstWebRTCDataChannel *channel)
{
    const QString label = channelLabel(channel);
    GstWebRTCDataChannel *&slot = m_channels[label];
    if (slot == channel) {
        g_object_unref(channel);
        return;
    }
    if (slot)
        g_object_unref(slot);
    slot = channel;
}

// Only the first reason is reported: ended is emitted at most once, and m_ended then stops sending
// and answering. The pipeline itself runs on until the destructor.
void ViewerPeer::fail(const QString &why)
{
    if (m_ended)
        return;
    m_ended = true;
    emit ended(why);
}

// The text is copied because the string belongs to the signal's caller. The mid is looked up
// later, on the main thread, where m_answerMids is written; an index it lacks gives an empty mid.
void ViewerPeer::onIceCandidate(GstElement *, unsigned mline, char *candidate, void *serial)
{
    const QString text = QString::fromUtf8(candidate ? candidate : "");
    onMain(quintptr(serial), [mline, text](ViewerPeer *p) {
        if (p && !p->m_ended)
            emit p->localCandidate(text, p->m_answerMids.value(int(mline)), int(mline));
    });
}

void ViewerPeer::onDataChannel(GstElement *, GstWebRTCDataChannel *channel, void *serial)
{
    // Connected right here and not in the queued call, so that a message arriving straight away is
    // not lost.
    g_signal_connect(channel, "on-message-string", G_CALLBACK(onMessageString), serial);
    // This reference moves into the queued call, which passes it to keepChannel() or drops it.
    g_object_ref(channel);
    onMain(quintptr(serial), [channel](ViewerPeer *p) {
        if (p)
            p->keepChannel(channel);
        else
            g_object_unref(channel);
    });
}

void ViewerPeer::onMessageString(GstWebRTCDataChannel *channel, char *text, void *serial)
{
    const QByteArray bytes(text ? text : "");
    // The message may overtake the queued on-data-channel call: it brings its channel along.
    g_object_ref(channel);
    onMain(quintptr(serial), [channel, bytes](ViewerPeer *p) {
        if (!p) {
            g_object_unref(channel);
            return;
        }
        const QString label = channelLabel(channel);
        p->keepChannel(channel);
        if (!p->m_ended)
            emit p->channelMessage(label, bytes);
    });
}

void ViewerPeer::onConnectionState(GstElement *webrtc, void *, void *serial)
{
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // Only FAILED ends the peer. A DISCONNECTED connection can still recover.
    if (state != GST_WEBRTC_PEER_CONNECTION_STATE_FAILED)
        return;
    onMain(quintptr(serial), [](ViewerPeer *p) {
        if (p)
            p->fail(QStringLiteral("connection failed"));
    });
}

// Caps may be announced again later; only the first time counts.
void ViewerPeer::onSinkCaps(void *, void *, void *serial)
{
    onMain(quintptr(serial), [](ViewerPeer *p) {
        if (!p || p->m_capsReady)
            return;
        p->m_capsReady = true;
        p->maybeAnswer();
    });
}

void ViewerPeer::onIncomingPad(GstElement *webrtc, void *pad, void *)
{
    // The viewer sends no media; anything it does send is swallowed so it cannot stall the pipeline.
    auto *srcPad = static_cast<GstPad *>(pad);
    // The signal also fires for webrtcbin's sink pads, which have nothing to drain.
    if (GST_PAD_DIRECTION(srcPad) != GST_PAD_SRC)
        return;
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    // Without "async" the new sink does not make the playing pipeline wait for its first buffer,
    // and without "sync" it discards data as it comes.
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(webrtc)), sink);
    // An element added to a running pipeline starts out in NULL and would refuse data until
    // brought to its parent's state.
    gst_element_sync_state_with_parent(sink);
    GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(srcPad, sinkPad);
    gst_object_unref(sinkPad);
}
