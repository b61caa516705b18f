/*
 * Plays the browser side of a remote session: builds a receive-only webrtcbin pipeline, registers
 * over a WebSocket, sends an offer, then decodes the incoming video into QImages. The constructor
 * sets up transceivers and data channels first, since the offer that connectTo triggers describes
 * what exists by then. GStreamer calls back on its own threads, so signalling and control text are
 * queued to the object's thread, while codec, SSRC, depayloader and last frame are shared under
 * m_frameLock. Packets can also be dropped on purpose ahead of the jitter buffer to exercise
 * retransmission.
 */
#include "test_viewer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

namespace kestrove::test {

namespace {

// Returns an empty string on success, so callers test isEmpty(). A reply that is null or lacks an
// "error" field counts as success.
QString promiseError(GstPromise *promise)
{
    // Inside a promise's change function the result is already settled, so this returns at once;
    // anywhere else it would block.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return QStringLiteral("interrupted");
    const GstStructure *reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    return QStringLiteral("failed");
}

// Position in the result equals the m-line index. A section without a mid adds an empty string, so
// later entries keep their places.
QStringList mids(const GstSDPMessage *sdp)
{
    QStringList out;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char *mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        out << QString::fromUtf8(mid ? mid : "");
    }
    return out;
}

// webrtcbin offers RTX for its first codec only; a browser pairs one with each.
void addRtxForEachCodec(GstSDPMessage *sdp)
{
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        // The accessor hands out a const pointer into the message; casting it away lets the loop
        // edit the description in place.
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, i));
        if (qstrcmp(gst_sdp_media_get_media(media), "video") != 0)
            continue;
        QSet<int> used;
        QSet<int> repaired;
        QList<int> codecs;
        // Gathers what the section already has. "96 VP8/90000" under rtpmap yields pt 96 and
        // encoding "vp8", while "97 apt=96" under fmtp marks 96 as already repaired.
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(media, a);
            const QList<QByteArray> parts = QByteArray(attr->value ? attr->value : "").split(' ');
            const int pt = parts.value(0).toInt();
            const QByteArray encoding = parts.value(1).split('/').value(0).toLower();
            if (qstrcmp(attr->key, "rtpmap") == 0) {
                used.insert(pt);
                // Repair and redundancy formats are not media codecs, so they get no RTX partner,
                // but their numbers still count as used.
                if (encoding != "rtx" && encoding != "red" && encoding != "ulpfec")
                    codecs << pt;
            } else if (qstrcmp(attr->key, "fmtp") == 0 && parts.value(1).startsWith("apt=")) {
                repaired.insert(parts.value(1).mid(4).toInt());
            }
        }
        // Dynamic RTP payload types start at 96. With 96, 97, 98 and 102 taken and only 96
        // repaired, codec 98 gets RTX type 99 and codec 102 gets 100.
        int next = 96;
        for (int pt : std::as_const(codecs)) {
            if (repaired.contains(pt))
                continue;
            while (used.contains(next))
                ++next;
            // Marking the number as taken makes the next codec move past it.
            used.insert(next);
            gst_sdp_media_add_format(media, QByteArray::number(next).constData());
            gst_sdp_media_add_attribute(media, "rtpmap", QByteArray::number(next).append(" rtx/90000").constData());
            gst_sdp_media_add_attribute(media, "fmtp", QStringLiteral("%1 apt=%2").arg(next).arg(pt).toUtf8().constData());
        }
    }
}

// Gives nullopt for a missing key, for a value that is not a string, and when obj is not a JSON
// object, because find() then returns end(). Callers can pass unchecked input.
std::optional<QString> text(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

TestViewer::TestViewer(Options options) : m_options(std::move(options))
{
    m_pipeline = gst_pipeline_new(nullptr);
    m_webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    g_object_set(m_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    // No code here reads the bus, so messages would pile up in its queue. A handler that returns
    // GST_BUS_DROP has to release the message itself.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer) {
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);
    g_signal_connect(m_webrtc, "pad-added", G_CALLBACK(onIncomingPad), this);
    // Connected before webrtcbin builds its inner elements, so that they are seen as they appear.
    // The check also keeps dropEvery from being zero when the packet probe divides by it.
    if (m_options.dropEvery > 0)
        g_signal_connect(m_pipeline, "deep-element-added", G_CALLBACK(onElementAdded), this);
    // Fires on a GStreamer thread, and the string belongs to the signal, so it is copied before
    // queuing. m_localMids is then read on the object's thread, where offerCreated has filled it
    // before gathering began.
    g_signal_connect(m_webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement *, guint mline, char *c, gpointer self) {
        auto *v = static_cast<TestViewer *>(self);
        const QString candidate = QString::fromUtf8(c);
        QMetaObject::invokeMethod(v, [v, mline, candidate] {
            v->sendSignal(Json{{"type", "ice"},
                               {"target", v->m_hostId.toStdString()},
                               {"candidate", Json{{"candidate", candidate.toStdString()},
                                                  {"sdpMid", v->m_localMids.value(int(mline)).toStdString()},
                                                  {"sdpMLineIndex", int(mline)}}}});
        }, Qt::QueuedConnection);
    }), this);
    // webrtcbin does not create data channels while in the NULL state, so READY has to come before
    // the calls below.
    gst_element_set_state(m_pipeline, GST_STATE_READY);

    QString video;
    const QHash<QString, QString> caps{
        {QStringLiteral("VP8"), QStringLiteral("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true")},
        {QStringLiteral("VP9"), QStringLiteral("application/x-rtp,media=video,encoding-name=VP9,payload=98,clock-rate=90000,rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true")},
        {QStringLiteral("H264"), QStringLiteral("application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                                                "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
                                                "level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=true,rtcp-fb-ccm-fir=true")}};
    // Joins the chosen codecs into one caps string, so a single transceiver offers them all in the
    // order of the options. VP8 then H264 gives payloads 96 and 102 separated by "; ". Names must
    // match the table's keys exactly, as another name looks up an empty string.
    for (const QString &c : m_options.codecs)
        video += (video.isEmpty() ? QString() : QStringLiteral("; ")) + caps.value(c);
    GstCaps *videoCaps = gst_caps_from_string(video.toUtf8().constData());
    GstWebRTCRTPTransceiver *t = nullptr;
    g_signal_emit_by_name(m_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, videoCaps, &t);
    g_object_set(t, "do-nack", TRUE, nullptr);
    // Adds RED and ULPFEC payload types to the offer, which addRtxForEachCodec recognises and
    // leaves unpaired.
    if (m_options.fec)
        g_object_set(t, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, nullptr);
    // The signal returns a reference owned by the caller; webrtcbin keeps its own.
    gst_object_unref(t);
    gst_caps_unref(videoCaps);
    if (m_options.audio) {
        GstCaps *audioCaps = gst_caps_from_string("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000");
        g_signal_emit_by_name(m_webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, audioCaps, &t);
        gst_object_unref(t);
        gst_caps_unref(audioCaps);
    }
    // Created before an offer is made, so that the offer carries the SCTP section the channels
    // need.
    for (const char *label : {"input", "control", "data"}) {
        GstStructure *opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, "protocol", G_TYPE_STRING,
                                               "sctp", nullptr);
        GstWebRTCDataChannel *channel = nullptr;
        g_signal_emit_by_name(m_webrtc, "create-data-channel", label, opts, &channel);
        gst_structure_free(opts);
        if (channel)
            addChannel(channel);
    }
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);

    connect(&m_socket, &QWebSocket::textMessageReceived, this, &TestViewer::onSignal);
}

TestViewer::~TestViewer()
{
    // Stopping the pipeline comes first because its callbacks hold a raw pointer to this object
    // and use the members released below.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    for (auto *c : std::as_const(m_channels))
        g_object_unref(c);
    if (m_depay)
        gst_object_unref(m_depay);
    gst_object_unref(m_pipeline);
    m_socket.abort();
}

// Takes over the caller's reference, which the destructor releases. Text from channels other than
// "control" is ignored.
void TestViewer::addChannel(GstWebRTCDataChannel *channel)
{
    m_channels.append(channel);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel *c, char *s, gpointer self) {
        auto *v = static_cast<TestViewer *>(self);
        gchar *label = nullptr;
        g_object_get(c, "label", &label, nullptr);
        const bool control = qstrcmp(label, "control") == 0;
        g_free(label);
        // Deep copy, since the string is only valid during the signal and the lambda runs later. A
        // null string becomes empty text.
        const QByteArray bytes(s ? s : "");
        if (control)
            QMetaObject::invokeMethod(v, [v, bytes] {
                v->m_received << QString::fromUtf8(bytes);
                emit v->controlMessage(bytes);
            }, Qt::QueuedConnection);
    }), this);
}

// Only opens the socket; registration and the offer follow once it is connected. The token has to
// be a JSON object, because value() throws on other types.
void TestViewer::connectTo(const QString &signalingUrl, const Json &token, const QString &hostId)
{
    m_hostId = hostId;
    m_viewerId = text(token, "viewerId").value_or(QString());
    const Json reg{{"type", "register"},
                   {"id", m_viewerId.toStdString()},
                   {"plan", token.value("plan", Json())},
                   {"token", token.value("token", "")},
                   {"userKey", token.value("userKey", "")}};
    // The registration is captured by value as this runs after connectTo has returned. It is sent
    // before the offer is requested, so the server sees the viewer's id first.
    connect(&m_socket, &QWebSocket::connected, this, [this, reg] {
        sendSignal(reg);
        GstPromise *promise = gst_promise_new_with_change_func(
            [](GstPromise *p, gpointer self) {
                if (!promiseError(p).isEmpty())
                    return;
                GstWebRTCSessionDescription *offer = nullptr;
                // Reading a boxed field yields a copy owned here. Ownership passes through the
                // queued call to offerCreated, which frees it.
                gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
                // Has to precede the conversion to text, so that the SDP sent to the host and the
                // local description list the same payload types.
                addRtxForEachCodec(offer->sdp);
                gchar *sdp = gst_sdp_message_as_text(offer->sdp);
                const QString text = QString::fromUtf8(sdp);
                g_free(sdp);
                auto *v = static_cast<TestViewer *>(self);
                QMetaObject::invokeMethod(v, [v, text, offer] { v->offerCreated(text, offer); }, Qt::QueuedConnection);
            },
            this, nullptr);
        g_signal_emit_by_name(m_webrtc, "create-offer", nullptr, promise);
        // Drops only the local reference; webrtcbin holds another until it has replied.
        gst_promise_unref(promise);
    });
    m_socket.open(QUrl(signalingUrl));
}

// Runs on the object's thread and takes ownership of the offer.
void TestViewer::offerCreated(const QString &sdp, void *offer)
{
    auto *description = static_cast<GstWebRTCSessionDescription *>(offer);
    // Stored before the local description is set, since that starts ICE gathering and each
    // candidate needs its mid. Candidates found meanwhile are queued behind this call, so the
    // offer goes out ahead of them.
    m_localMids = mids(description->sdp);
    m_offerSdp = sdp;
    g_signal_emit_by_name(m_webrtc, "set-local-description", description, nullptr);
    gst_webrtc_session_description_free(description);
    sendSignal(Json{{"type", "offer"},
                    {"target", m_hostId.toStdString()},
                    {"offer", Json{{"sdp", sdp.toStdString()}, {"type", "offer"}}}});
}

// Handles the host's answer and ICE candidates. Frames that are not valid JSON, or have another or
// no type, are dropped silently.
void TestViewer::onSignal(const QString &frame)
{
    Json m;
    try {
        m = Json::parse(frame.toStdString());
    } catch (const std::exception &) {
        return;
    }
    const auto type = text(m, "type");
    if (type == u"answer" && m.contains("answer")) {
        const auto sdp = text(m["answer"], "sdp");
        GstSDPMessage *msg = nullptr;
        if (!sdp || gst_sdp_message_new_from_text(sdp->toUtf8().constData(), &msg) != GST_SDP_OK)
            return;
        m_answered = true;
        m_answerSdp = *sdp;
        // The description takes over msg, so freeing the description also frees the parsed SDP.
        GstWebRTCSessionDescription *answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
        g_signal_emit_by_name(m_webrtc, "set-remote-description", answer, nullptr);
        gst_webrtc_session_description_free(answer);
    } else if (type == u"ice" && m.contains("candidate") && m["candidate"].is_object()) {
        const auto c = text(m["candidate"], "candidate");
        // A missing index falls back to 0, the first media section.
        const auto index = m["candidate"].value("sdpMLineIndex", 0);
        // An empty candidate string marks the end of candidates and is not one to add.
        if (c && !c->isEmpty()) {
            m_hostCandidates << *c;
            g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(index), c->toUtf8().constData());
        }
    }
}

void TestViewer::sendSignal(const Json &message) { m_socket.sendTextMessage(QString::fromStdString(message.dump())); }

// Orderly exit: the stop message is sent before the closing handshake, so the peer hears of it.
// Compare vanish().
void TestViewer::stop()
{
    sendSignal(Json{{"type", "session-stop"}});
    m_socket.close();
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
}

// Abrupt exit: abort() drops the connection without a stop message or closing handshake, as when a
// viewer loses its network.
void TestViewer::vanish()
{
    m_socket.abort();
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
}

// Sends the frame as given, with no JSON check, so malformed messages can be sent too. Bytes that
// are not valid UTF-8 turn into replacement characters.
void TestViewer::sendSignalText(const QByteArray &frame) { m_socket.sendTextMessage(QString::fromUtf8(frame)); }

// Picks the channel by label; an unknown label sends nothing. The text goes out as a C string, so
// it ends at the first zero byte.
void TestViewer::send(const QString &label, const QByteArray &text)
{
    for (auto *c : std::as_const(m_channels)) {
        gchar *l = nullptr;
        g_object_get(c, "label", &l, nullptr);
        const bool match = label == QLatin1String(l);
        g_free(l);
        if (match)
            gst_webrtc_data_channel_send_string_full(c, text.constData(), nullptr);
    }
}

// The first channel with this label decides; an unknown label counts as not open.
bool TestViewer::isOpen(const QString &label) const
{
    for (auto *c : m_channels) {
        gchar *l = nullptr;
        GstWebRTCDataChannelState state;
        g_object_get(c, "label", &l, "ready-state", &state, nullptr);
        const bool match = label == QLatin1String(l);
        g_free(l);
        if (match)
            return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }
    return false;
}

QString TestViewer::videoCodec() const
{
    QMutexLocker lock(&m_frameLock);
    return m_codec;
}

quint32 TestViewer::videoSsrc() const
{
    QMutexLocker lock(&m_frameLock);
    return m_ssrc;
}

// The returned image shares its pixels with the member, yet stays unchanged: onSample replaces
// m_lastFrame with a new image and never draws into the old one.
QImage TestViewer::lastFrame() const
{
    QMutexLocker lock(&m_frameLock);
    return m_lastFrame;
}

// Attaches a decoding bin to each new stream, on a GStreamer thread. Sink pads raise the same
// signal and are skipped.
void TestViewer::onIncomingPad(GstElement *webrtc, void *padPtr, void *self)
{
    auto *v = static_cast<TestViewer *>(self);
    auto *pad = static_cast<GstPad *>(padPtr);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    const QString media = QString::fromUtf8(gst_structure_get_string(s, "media"));
    const QString codec = QString::fromUtf8(gst_structure_get_string(s, "encoding-name"));
    guint ssrc = 0;
    gst_structure_get_uint(s, "ssrc", &ssrc);
    gst_caps_unref(caps);
    // Streams other than video still need a consumer, because an unlinked source pad would return
    // a flow error.
    QString chain = QStringLiteral("fakesink sync=false async=false");
    if (media == u"video") {
        // After a loss, ask for a keyframe and show nothing broken until it comes.
        const QString depay = QStringLiteral(" name=depay request-keyframe=true wait-for-keyframe=true ! ");
        const QString decode = codec == u"H264" ? QStringLiteral("rtph264depay") + depay + QStringLiteral("h264parse ! avdec_h264")
            : codec == u"VP9"                    ? QStringLiteral("rtpvp9depay") + depay + QStringLiteral("vp9dec")
                                                 : QStringLiteral("rtpvp8depay") + depay + QStringLiteral("vp8dec");
        // BGRx in memory matches QImage::Format_RGB32 on little-endian machines, which lets
        // onSample wrap the bytes directly. With sync=false frames arrive as soon as they are
        // decoded, not at their clock time.
        chain = decode + QStringLiteral(" ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink sync=false");
    }
    // TRUE exposes the chain's unlinked input as a ghost pad named "sink", which is fetched below
    // for linking.
    GstElement *bin = gst_parse_bin_from_description(chain.toUtf8().constData(), TRUE, nullptr);
    if (media == u"video") {
        QMutexLocker lock(&v->m_frameLock);
        v->m_codec = codec;
        v->m_ssrc = ssrc;
        // Only the first video stream's depayloader is kept for requestKeyframe; the reference
        // lasts until the destructor. Codec and SSRC follow the newest stream.
        if (!v->m_depay)
            v->m_depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
    }
    // The name exists only in the video chain, so this finds nothing for other media.
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "sink")) {
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = [](GstAppSink *s, gpointer self) {
            return GstFlowReturn(onSample(GST_ELEMENT(s), self));
        };
        // appsink copies the callback struct, so a local variable is enough.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, v, nullptr);
        gst_object_unref(sink);
    }
    // The bin joins the pipeline and takes on its state before linking; otherwise the first
    // packets would reach an inactive pad and be refused.
    gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(webrtc)), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad *sinkPad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

// Does nothing until a video stream has arrived.
void TestViewer::requestKeyframe(bool fir)
{
    GstElement *depay = nullptr;
    {
        QMutexLocker lock(&m_frameLock);
        // An extra reference is taken under the lock and the event is pushed after releasing it,
        // so the upstream handling never runs while frames or getters wait for the lock.
        if (m_depay)
            depay = GST_ELEMENT(gst_object_ref(m_depay));
    }
    if (!depay)
        return;
    // The RTP session turns this into a PLI, or a FIR when all headers are asked for.
    GstPad *sink = gst_element_get_static_pad(depay, "sink");
    // Pushing an event on a sink pad sends it upstream, towards the RTP session. The push takes
    // ownership of the event, and the event of its structure.
    gst_pad_push_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
        gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, gboolean(fir), nullptr)));
    gst_object_unref(sink);
    gst_object_unref(depay);
}

// Called for elements at any depth of the pipeline, and connected only when packet loss is wanted.
// Acts on two kinds, told apart by factory name because instance names vary.
void TestViewer::onElementAdded(void *, void *, GstElement *element, void *self)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (factory && qstrcmp(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
        // As a real viewer does: with the default RTCP share of a small stream, NACKs wait for
        // their report interval past the jitter buffer's deadline and the picture stalls.
        g_object_set(element, "rtcp-fraction", 64000.0, nullptr);
        return;
    }
    if (!factory || qstrcmp(GST_OBJECT_NAME(factory), "rtpjitterbuffer") != 0)
        return;
    // Lost before the jitter buffer, which then asks for the packet again.
    GstPad *sink = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer self) {
            auto *v = static_cast<TestViewer *>(self);
            // Retransmitted packets pass uncounted, so a repair is not lost again and the drop
            // pattern depends on first transmissions alone.
            if (GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_RTP_BUFFER_FLAG_RETRANSMISSION))
                return GST_PAD_PROBE_OK;
            // Counting starts at 1: with dropEvery 10, packets 10, 20 and 30 are lost. Jitter
            // buffers of all streams share this counter.
            return ++v->m_packetsIn % v->m_options.dropEvery == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        self, nullptr);
    gst_object_unref(sink);
}

// Runs on the streaming thread for each decoded frame. It returns GST_FLOW_OK even when no frame
// could be read, so the stream keeps running.
int TestViewer::onSample(GstElement *sink, void *self)
{
    auto *v = static_cast<TestViewer *>(self);
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    // No sample is available at end of stream or once the sink has stopped.
    if (!sample)
        return GST_FLOW_OK;
    const GstStructure *s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int width = 0, height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (width > 0 && height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Rows are tightly packed at four bytes per pixel, so 1280 pixels take 5120 bytes. copy()
        // is essential: the QImage only wraps the mapped memory, which is invalid after the unmap.
        const QImage frame = QImage(map.data, width, height, width * 4, QImage::Format_RGB32).copy();
        gst_buffer_unmap(buffer, &map);
        // Locked only after the pixel copy, so readers wait just for the assignment.
        QMutexLocker lock(&v->m_frameLock);
        v->m_lastFrame = frame;
        ++v->m_frames;
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace kestrove::test
