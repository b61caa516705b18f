/*
 * Runs one receiving WebRTC connection on a webrtcbin inside its own pipeline. setup() builds the
 * pipeline and connects handlers that run on GStreamer's threads; they reach this object only by
 * posting through m_poster, while packet times and repair data go through shared objects that the
 * pad probes hold. The description methods go through run(), which turns a GStreamer promise into
 * an awaitable reply. Connection states arrive at onStackState, from webrtcbin, from bus errors or
 * from the watchdog's silence check, and setState starts or stops that watchdog. close() ends the
 * channels before it tears the pipeline down.
 */
#include "streaming/webrtc/gst_peer_connection.h"

#include "core/errors.h"
#include "core/logging.h"
#include "streaming/repair/loss_recovery.h"
#include "streaming/video/decode_branch.h"
#include "streaming/webrtc/gst_media_stream.h"
#include "streaming/webrtc/tuning.h"
#include "streaming/webrtc/webrtcbin_ice_servers.h"

#include <QRegularExpression>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace kestrove::gst {

namespace {
// Each handler owns a copy. The shared pointers may be used on any thread, but the bare connection
// pointer may be stale outside a posted call.
struct ConnectionLink {
    std::shared_ptr<MainThreadPoster> poster;
    GstPeerConnection *connection; // used only in calls the poster runs
    std::shared_ptr<GstPeerConnection::Liveness> liveness;
    GstElement *webrtc; // compared only, while the pipeline lives
    std::shared_ptr<ReceiveRepair> repair;
};

void deleteConnectionLink(gpointer data, GClosure *) { delete static_cast<ConnectionLink *>(data); }

// Runs on a streaming thread for each packet, so it uses relaxed atomics and no lock. Every packet
// renews the time; mediaSeen is only ever set here, and once it is set the payload is no longer
// read.
void markPacket(GstPeerConnection::Liveness &liveness, GstBuffer *buffer)
{
    liveness.lastPacketUs.store(g_get_monotonic_time(), std::memory_order_relaxed);
    // For example, a first byte of 0x90 (144) counts as media, while 22, a DTLS handshake record,
    // only renews the time.
    guint8 first = 0;
    // RTP and RTCP start with 128..191 (RFC 7983); DTLS, SCTP and the rest are traffic too.
    if (!liveness.mediaSeen.load(std::memory_order_relaxed) && gst_buffer_extract(buffer, 0, &first, 1) == 1
        && first >= 128 && first <= 191)
        liveness.mediaSeen.store(true, std::memory_order_relaxed);
}

GstPadProbeReturn onTransportPacket(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    // The probe's data is a shared_ptr on the heap, hence the double dereference; it keeps the
    // Liveness alive until the probe is removed.
    auto &liveness = **static_cast<std::shared_ptr<GstPeerConnection::Liveness> *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        markPacket(liveness, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // A list passes the probe as one item, so its buffers have to be walked here or they would
        // go uncounted.
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            markPacket(liveness, gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

void markRetransmission(RepairTimes &times, GstBuffer *buffer, qint64 nowUs)
{
    // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first: 0x12 and 0x34 give
    // 0x1234, or 4660. A buffer shorter than four bytes is ignored.
    guint8 header[4];
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION)
        && gst_buffer_extract(buffer, 0, header, 4) == 4)
        times.retransmissionArrived(quint16((header[2] << 8) | header[3]), nowUs);
}

// Times repairs at the jitter buffer's sink: its requests go up through it, and the
// retransmissions come in through it marked as such.
GstPadProbeReturn onJitterBufferInput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    RepairTimes &times = (*static_cast<std::shared_ptr<ReceiveRepair> *>(data))->repairTimes;
    const qint64 now = g_get_monotonic_time();
    // Upstream events carry the jitter buffer's requests. The structure may be null, and other
    // events pass here too, so both the name and the field are checked before the request is
    // timed.
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_UPSTREAM) {
        const GstStructure *s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
        guint seqnum = 0;
        if (s && gst_structure_has_name(s, "GstRTPRetransmissionRequest")
            && gst_structure_get_uint(s, "seqnum", &seqnum))
            times.requested(quint16(seqnum), now);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        markRetransmission(times, GST_PAD_PROBE_INFO_BUFFER(info), now);
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            markRetransmission(times, gst_buffer_list_get(list, i), now);
    }
    return GST_PAD_PROBE_OK;
}

// webrtcbin creates its inner elements as it needs them, so they are configured here, as they
// appear, and told apart by their factory name. Jitter buffers get their repair settings and a
// probe, RTP sessions their RTCP budget, and nicesrc the probe that feeds the liveness check.
// Anything else is left alone.
void onElementAdded(GstBin *, GstBin *, GstElement *element, ConnectionLink *link)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
        // Retransmissions are asked for packets missing from a gap only, not for the next
        // frame's first packet when that frame is a few milliseconds late: those requests
        // (three a second here, every one answered by a resent packet) were all spurious.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "rtx-next-seqnum"))
            g_object_set(element, "rtx-next-seqnum", FALSE, nullptr);
        // Otherwise the first picture of a session waits out the latency (100 ms) for packets
        // that might come before the first one to arrive.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "faststart-min-packets"))
            g_object_set(element, "faststart-min-packets", tuning().faststartPackets, nullptr);
        // The probe gets its own heap copy of the shared_ptr, deleted by the destroy callback when
        // the probe goes away. The pad reference is needed only while the probe is added.
        if (GstPad *sink = gst_element_get_static_pad(element, "sink")) {
            gst_pad_add_probe(sink,
                GstPadProbeType(
                    GST_PAD_PROBE_TYPE_EVENT_UPSTREAM | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                onJitterBufferInput, new std::shared_ptr<ReceiveRepair>(link->repair),
                [](gpointer d) { delete static_cast<std::shared_ptr<ReceiveRepair> *>(d); });
            gst_object_unref(sink);
        }
        return;
    }
    // rtpsession takes an rtcp-fraction below 1 as a share of the bandwidth, and a larger value as
    // bits per second, which is the form used here.
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") == 0) {
        // A NACK may go out early only once per regular report interval; at 5 % of the video's
        // rate, that interval grew to a third of a second on a small stream, and NACKs waited
        // for it past their deadline. A fixed budget keeps it near 20 ms.
        g_object_set(element, "rtcp-fraction", tuning().rtcpBitsPerSecond, nullptr);
        return;
    }
    // nicesrc is where packets from the ICE transport enter the pipeline, so a probe on its source
    // pad sees them before DTLS and RTP are separated.
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0)
        return;
    GstPad *src = gst_element_get_static_pad(element, "src");
    if (!src)
        return;
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onTransportPacket, new std::shared_ptr<GstPeerConnection::Liveness>(link->liveness),
        [](gpointer d) { delete static_cast<std::shared_ptr<GstPeerConnection::Liveness> *>(d); });
    gst_object_unref(src);
}

GstWebRTCSDPType sdpType(const QString &type)
{
    if (type == QLatin1String("offer"))
        return GST_WEBRTC_SDP_TYPE_OFFER;
    if (type == QLatin1String("answer"))
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    if (type == QLatin1String("pranswer"))
        return GST_WEBRTC_SDP_TYPE_PRANSWER;
    if (type == QLatin1String("rollback"))
        return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    // An unknown type is refused rather than mapped to a default, and setDescription asks before
    // it has allocated anything.
    throw PlatformError(QStringLiteral("unknown session description type \"%1\"").arg(type));
}

// Takes over the caller's reference to the caps and returns a reference to the transceiver that
// the caller must release.
GstWebRTCRTPTransceiver *addTransceiver(GstElement *webrtc, GstCaps *caps)
{
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (!transceiver)
        throw PlatformError(QStringLiteral("webrtcbin refused the receive-only transceiver"));
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    return transceiver;
}
} // namespace

// The watchdog is only prepared here; setState starts it. Slots run in the order they were
// connected, so at each one-second tick checkLiveness comes before adaptToLink.
GstPeerConnection::GstPeerConnection()
    : m_poster(MainThreadPoster::create())
{
    m_watchdog.setInterval(1000);
    m_linkClock.start();
    connect(&m_watchdog, &QTimer::timeout, this, &GstPeerConnection::checkLiveness);
    connect(&m_watchdog, &QTimer::timeout, this, &GstPeerConnection::adaptToLink);
}

// setup() may throw halfway. The unique_ptr then destroys the partly built object, which works
// because teardown() tests each pointer before using it.
std::unique_ptr<GstPeerConnection> GstPeerConnection::create(const QList<IceServer> &iceServers)
{
    std::unique_ptr<GstPeerConnection> connection(new GstPeerConnection);
    connection->setup(iceServers);
    return connection;
}

void GstPeerConnection::setup(const QList<IceServer> &iceServers)
{
    ensureInitialized();
    const WebRtcBinIceServers ice = webRtcBinIceServers(iceServers);

    m_pipeline = gst_pipeline_new(nullptr);
    m_webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!m_pipeline || !m_webrtc)
        throw PlatformError(QStringLiteral("GStreamer's webrtcbin is not available"));
    // Sinking the floating reference makes this one ours. The bin then adds its own, so m_webrtc
    // stays valid until teardown() releases it, even after the pipeline is gone.
    gst_object_ref_sink(m_webrtc);
    gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
    g_object_set(m_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", tuning().jitterLatencyMs,
        nullptr);
    if (!ice.stunServer.isEmpty())
        g_object_set(m_webrtc, "stun-server", ice.stunServer.toUtf8().constData(), nullptr);
    for (const QString &turn : ice.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(m_webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
        // The message shows only what follows the last @ of the TURN address, so the user and
        // password before it stay out of the error.
        if (!added)
            throw PlatformError(QStringLiteral("webrtcbin refused a TURN server (%1)").arg(turn.section(QLatin1Char('@'), -1)));
    }

    // Binding requests as keepalives make a live peer answer every few seconds, so a
    // silent transport really means a dead peer (libnice itself gives up only after 50 s).
    GObject *iceAgent = nullptr;
    // g_object_get returns new references to both the ICE object and its inner agent, so each is
    // released below. Properties are looked up before they are set because they depend on the
    // installed libraries.
    g_object_get(m_webrtc, "ice-agent", &iceAgent, nullptr);
    if (iceAgent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceAgent), "agent")) {
            GObject *agent = nullptr;
            g_object_get(iceAgent, "agent", &agent, nullptr);
            if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            // Checks paced at the 5 ms the ICE rules allow rather than libnice's 20: a session
            // has a handful of candidate pairs, and the checks took 60-80 ms of every connect.
            if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer"))
                g_object_set(agent, "stun-pacing-timer", guint(5), nullptr);
            if (agent)
                g_object_unref(agent);
        }
        g_object_unref(iceAgent);
    }

    // A template: each connection below gets its own heap copy, freed together with its handler.
    const ConnectionLink link{m_poster, this, m_liveness, m_webrtc, m_repair};
    g_signal_connect_data(m_webrtc, "on-ice-candidate",
        G_CALLBACK(+[](GstElement *, guint mline, const gchar *candidate, ConnectionLink *l) {
            l->poster->post([c = l->connection, mline, text = QString::fromUtf8(candidate ? candidate : "")] {
                c->onLocalCandidate(int(mline), text);
            });
        }),
        new ConnectionLink(link), deleteConnectionLink, GConnectFlags(0));
    g_signal_connect_data(m_webrtc, "notify::connection-state",
        G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, ConnectionLink *l) {
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &state, nullptr);
            // The enum is converted by number, so PeerConnectionState must keep the same values as
            // GstWebRTCPeerConnectionState.
            l->poster->post([c = l->connection, state] { c->onStackState(PeerConnectionState(int(state))); });
        }),
        new ConnectionLink(link), deleteConnectionLink, GConnectFlags(0));
    g_signal_connect_data(m_webrtc, "pad-added",
        G_CALLBACK(+[](GstElement *webrtc, GstPad *pad, ConnectionLink *l) {
            if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
                return;
            // The pad is linked right here and not in the posted call, because data may flow as
            // soon as this handler returns and an unlinked pad would answer with a not-linked
            // error. Only the outcome goes to the main thread.
            LinkedPad linked = linkRemotePad(webrtc, pad, l->repair);
            l->poster->post([c = l->connection, linked] {
                c->onRemoteTrack(linked);
            });
        }),
        new ConnectionLink(link), deleteConnectionLink, GConnectFlags(0));
    // The signal reports elements added from now on, at any depth, so it has to be connected
    // before the pipeline starts and webrtcbin builds its transports.
    g_signal_connect_data(m_pipeline, "deep-element-added", G_CALLBACK(onElementAdded), new ConnectionLink(link),
        deleteConnectionLink, GConnectFlags(0));
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    // Errors of the transports (ICE, DTLS, SCTP) come from inside webrtcbin; a decoder's error
    // outside it does not end the connection. Every message is dropped: nothing reads the bus.
    gst_bus_set_sync_handler(
        bus,
        +[](GstBus *, GstMessage *message, gpointer data) {
            // A sync handler runs on whichever thread posted the message, so it too reaches the
            // connection only through the poster.
            auto *l = static_cast<ConnectionLink *>(data);
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR
                && gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(l->webrtc))) {
                GError *error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                // A TURN address may carry its user and password: never let one reach the log.
                QString text = QString::fromUtf8(error ? error->message : "unknown");
                // Matches from the scheme's slashes up to an @, but stops at a slash or a blank,
                // so an @ further on in the message does not swallow the words in between.
                static const QRegularExpression userInfo(QStringLiteral("://[^/@\\s]*@"));
                text.replace(userInfo, QStringLiteral("://…@"));
                qCWarning(lcWebRtc) << "transport error:" << text;
                g_clear_error(&error);
                l->poster->post([c = l->connection] { c->onStackState(PeerConnectionState::Failed); });
            }
            // A dropped message is ours to release; kept, it would keep the pipeline alive.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        new ConnectionLink(link),
        [](gpointer d) { delete static_cast<ConnectionLink *>(d); });
    gst_object_unref(bus);

    // Started last, so that the handlers above are in place for the first candidate, state change
    // or error.
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw PlatformError(QStringLiteral("the WebRTC pipeline did not start"));
}

// The poster is closed first because queued calls hold a bare pointer to this object; only then is
// the pipeline stopped.
GstPeerConnection::~GstPeerConnection()
{
    m_poster->close();
    teardown();
    failPendingStats(QStringLiteral("the peer connection was destroyed"));
}

// Called by close() and again by the destructor, so it must bear repeating: the pointers are
// cleared once released. After it m_webrtc is null, which is why methods that use it call
// throwIfClosed() first.
void GstPeerConnection::teardown()
{
    m_watchdog.stop();
    m_jitterProbes.clear();
    m_timedJitterBuffers.clear();
    if (m_pipeline) {
        // Going to NULL stops the streaming threads before the bus handler and the elements are
        // released.
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
    }
    if (m_webrtc) {
        gst_object_unref(m_webrtc);
        m_webrtc = nullptr;
    }
}

void GstPeerConnection::throwIfClosed() const
{
    if (m_closed)
        throw PlatformError(QStringLiteral("the peer connection is closed"));
}

// Emits a webrtcbin action and suspends until its promise is answered. The result is also kept in
// m_pending, so that close() can fail a call whose answer will not come.
QCoro::Task<StructurePtr> GstPeerConnection::run(const char *action, gpointer argument)
{
    // Drops finished results, so the list does not grow with each call over a long session.
    std::erase_if(m_pending, [](const auto &r) { return r->settled(); });
    auto result = std::make_shared<PromiseResult>();
    m_pending.push_back(result);
    GstPromise *promise = newPromise(m_poster, result);
    g_signal_emit_by_name(m_webrtc, action, argument, promise);
    gst_promise_unref(promise);
    // The awaiter holds a bare pointer; the local shared_ptr in this coroutine's frame keeps the
    // result alive while it is suspended.
    AwaitPromise awaiter{result.get()};
    StructurePtr reply = co_await awaiter;
    co_return reply;
}

QCoro::Task<DataChannel *> GstPeerConnection::createDataChannel(QString label, DataChannelInit init)
{
    throwIfClosed();
    // The arguments are variadic, so each value must have exactly the type its GType names; hence
    // the casts from bool to gboolean.
    GstStructure *options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
        "max-retransmits", G_TYPE_INT, init.maxRetransmits, "max-packet-lifetime", G_TYPE_INT, init.maxPacketLifeTime,
        "protocol", G_TYPE_STRING, init.protocol.toUtf8().constData(), "negotiated", G_TYPE_BOOLEAN,
        gboolean(init.negotiated), nullptr);
    GstWebRTCDataChannel *channel = nullptr;
    g_signal_emit_by_name(m_webrtc, "create-data-channel", label.toUtf8().constData(), options, &channel);
    gst_structure_free(options);
    if (!channel)
        throw PlatformError(QStringLiteral("webrtcbin refused the data channel \"%1\"").arg(label));
    // The wrapper takes its own reference, so the one returned by the signal is released right
    // after.
    auto *wrapped = new GstDataChannel(channel, this);
    gst_object_unref(channel);
    m_channels.append(wrapped);
    co_return wrapped;
}

QCoro::Task<> GstPeerConnection::addRecvOnlyVideoTransceiver()
{
    throwIfClosed();
    // Repair by retransmission alone, no RED/ULPFEC: a browser's sender cannot resend its FEC
    // packets, so NACKs for lost ones went unanswered and held the frames behind them for the
    // jitter buffer's whole wait, and then broke them (at 2 % loss, 43 packets given up and 23
    // keyframes asked for in 40 s; without FEC none).
    GstWebRTCRTPTransceiver *transceiver = addTransceiver(m_webrtc, videoReceiveCaps());
    gst_object_unref(transceiver);
    co_return;
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer()
{
    throwIfClosed();
    // Like a browser's default offer: receive audio as well as video.
    if (!m_hasAudioTransceiver) {
        gst_object_unref(addTransceiver(m_webrtc, audioReceiveCaps()));
        // Remembered so that a second offer does not add another audio section.
        m_hasAudioTransceiver = true;
    }
    const StructurePtr reply = co_await run("create-offer", nullptr);
    // gst_structure_get returns a copy of the boxed description, which is freed below. It stays
    // null when the reply is missing or has no offer, and that is reported as an error.
    GstWebRTCSessionDescription *offer = nullptr;
    if (reply)
        gst_structure_get(reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer)
        throw PlatformError(QStringLiteral("webrtcbin created no offer"));
    gchar *text = gst_sdp_message_as_text(offer->sdp);
    // The caller gets the edited text, not webrtcbin's own. setLocalDescription parses that text
    // afresh, so both sides work from the same edits.
    SessionDescription description{withRetransmissionForEveryCodec(withOneRedAndUlpfec(QString::fromUtf8(text))),
                                   QStringLiteral("offer")};
    g_free(text);
    gst_webrtc_session_description_free(offer);
    co_return description;
}

// The description is a reference held across a suspension, so the caller must keep it alive; both
// callers own theirs by value in their coroutine frames.
QCoro::Task<> GstPeerConnection::setDescription(const char *action, const SessionDescription &description)
{
    throwIfClosed();
    const GstWebRTCSDPType type = sdpType(description.type);
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray text = description.sdp.toUtf8();
    // A description without media sections is refused as well, except for a rollback, which needs
    // no content.
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()), guint(text.size()), sdp)
            != GST_SDP_OK
        || (type != GST_WEBRTC_SDP_TYPE_ROLLBACK && gst_sdp_message_medias_len(sdp) == 0)) {
        gst_sdp_message_free(sdp);
        throw PlatformError(QStringLiteral("the session description cannot be parsed"));
    }
    // From here the description owns the parsed message, so only the failure path above frees it
    // by hand. The unique_ptr lives across the await and also frees it if that throws.
    std::unique_ptr<GstWebRTCSessionDescription, decltype(&gst_webrtc_session_description_free)> desc(
        gst_webrtc_session_description_new(type, sdp), gst_webrtc_session_description_free);
    co_await run(action, desc.get());
}

QCoro::Task<> GstPeerConnection::setLocalDescription(SessionDescription description)
{
    // Stored before the await because candidates may arrive while the call is still running, and
    // onLocalCandidate looks up their mid in this text. If the call fails, the previous text is
    // put back.
    const QString previous = std::exchange(m_localSdp, description.sdp);
    try {
        co_await setDescription("set-local-description", description);
    } catch (...) {
        m_localSdp = previous;
        throw;
    }
}

QCoro::Task<> GstPeerConnection::setRemoteDescription(SessionDescription description)
{
    co_await setDescription("set-remote-description", description);
    // Stored only after webrtcbin has accepted it, so a refused description leaves the mid lookups
    // on the old one.
    m_remoteSdp = description.sdp;
}

QCoro::Task<> GstPeerConnection::addIceCandidate(IceCandidate candidate)
{
    throwIfClosed();
    int mline = -1;
    // The index wins when both are given. A mid is looked up in the remote description first and
    // then in the local one, and its position there becomes the index.
    if (candidate.sdpMLineIndex) {
        mline = *candidate.sdpMLineIndex;
    } else if (candidate.sdpMid) {
        auto index = mLineOfMid(m_remoteSdp, *candidate.sdpMid);
        if (!index)
            index = mLineOfMid(m_localSdp, *candidate.sdpMid);
        if (!index)
            throw PlatformError(QStringLiteral("no media section has the mid \"%1\"").arg(*candidate.sdpMid));
        mline = *index;
    } else {
        throw PlatformError(QStringLiteral("the candidate has neither sdpMid nor sdpMLineIndex"));
    }
    // The index is cast to unsigned below, where -1 would turn into 4294967295.
    if (mline < 0)
        throw PlatformError(QStringLiteral("invalid sdpMLineIndex %1").arg(mline));
    const QString text = candidate.candidate.value_or(QString());
    // webrtcbin reads anything else as the end of the candidates.
    if (!text.isEmpty() && !text.startsWith(QLatin1String("candidate:")) && !text.startsWith(QLatin1String("a=candidate:")))
        throw PlatformError(QStringLiteral("not an ICE candidate: %1").arg(text));
    // An empty or absent candidate is passed as null, which marks the end of the peer's
    // candidates.
    g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(mline), text.isEmpty() ? nullptr : text.toUtf8().constData());
    co_return;
}

QCoro::Task<> GstPeerConnection::close()
{
    if (m_closed)
        co_return;
    // The channels first, so that the peer sees them close before the transport goes away.
    const auto channels = m_channels;
    // Walks a copy, since m_channels may change while a close is awaited. The channels close one
    // after another, each within its own timeout.
    for (const auto &channel : channels)
        if (channel && channel->state() != DataChannelState::Closed)
            co_await channel->close();
    // Tested again because another close() may have finished while this one was suspended.
    if (m_closed)
        co_return;
    // Set before the teardown, so that state changes posted while the pipeline stops are ignored
    // by onStackState.
    m_closed = true;
    teardown();
    // Catches channels that were created while the others were closing.
    for (const auto &channel : std::as_const(m_channels))
        if (channel)
            channel->markClosed();
    // Failed from posted calls rather than inside this loop; the captured shared_ptr keeps each
    // result alive after m_pending is cleared.
    for (const auto &result : std::as_const(m_pending))
        if (!result->settled())
            m_poster->post([result] { result->fail(QStringLiteral("the peer connection was closed")); });
    m_pending.clear();
    failPendingStats(QStringLiteral("the peer connection was closed"));
    setState(PeerConnectionState::Closed);
}

void GstPeerConnection::setState(PeerConnectionState state)
{
    if (m_state == state)
        return;
    m_state = state;
    qCDebug(lcWebRtc) << "peer connection state" << int(state);
    // The watchdog also runs while Disconnected, since such a connection may recover or go silent
    // for good; in the other states there is nothing to watch.
    if (state == PeerConnectionState::Connected || state == PeerConnectionState::Disconnected)
        m_watchdog.start();
    else
        m_watchdog.stop();
    emit connectionStateChanged(state);
}

// Takes states from webrtcbin, bus errors and the watchdog. close() calls setState directly
// instead, so a failed connection can still become Closed.
void GstPeerConnection::onStackState(PeerConnectionState state)
{
    // Once failed, a connection stays failed: there is no ICE restart.
    if (m_closed || m_state == PeerConnectionState::Failed)
        return;
    setState(state);
}

void GstPeerConnection::checkLiveness()
{
    // Silence counts only once media has flowed, so a slow start is not taken for a dead peer.
    if (!m_liveness->mediaSeen.load())
        return;
    // Both times are monotonic microseconds, while the limit is in milliseconds: a limit of 3000
    // ms would be passed at 3,000,001 µs of silence. Any packet through the nicesrc probe restarts
    // the count, not only media.
    const qint64 silentUs = g_get_monotonic_time() - m_liveness->lastPacketUs.load();
    if (silentUs > qint64(tuning().silenceLimitMs) * 1000) {
        if (m_state != PeerConnectionState::Failed)
            qCWarning(lcWebRtc) << "no media from the host for" << silentUs / 1000 << "ms: the connection is taken as failed";
        onStackState(PeerConnectionState::Failed);
    }
}

void GstPeerConnection::onLocalCandidate(int mLineIndex, const QString &candidate)
{
    // An empty candidate only marks the end of gathering.
    if (candidate.isEmpty())
        return;
    // webrtcbin names only the media section's index, so the mid is looked up in the local
    // description.
    emit iceCandidate(IceCandidate{candidate, midOfMLine(m_localSdp, mLineIndex), mLineIndex});
}

void GstPeerConnection::onRemoteTrack(const LinkedPad &linked)
{
    // A later video track replaces these three values; audio, or a pad without a router, leaves
    // them as they are.
    if (linked.kind == u"video" && linked.router) {
        m_videoCodec = linked.encoding;
        m_videoSsrc = linked.ssrc;
        m_videoRouter = linked.router;
    }
    // The pad's own stream id comes first, then the msid in the remote description. A lone "-" is
    // how an msid says that the track belongs to no stream.
    QString streamId = linked.streamId;
    if (streamId.isEmpty() || streamId == u"-")
        streamId = msidStreamOfMLine(m_remoteSdp, linked.mLineIndex).value_or(QString());
    // A track that the host put in no stream is reported with none.
    if (streamId.isEmpty()) {
        emit track(MediaTrack{linked.kind, linked.trackId}, {});
        return;
    }
    // Parented to the connection, which therefore deletes it; receivers get a QPointer that turns
    // null at that point. Each track gets a new object, even when two tracks share a stream id.
    auto *stream = new GstMediaStream(streamId, linked.router, this);
    emit track(MediaTrack{linked.kind, linked.trackId}, {QPointer<MediaStream>(stream)});
}

} // namespace kestrove::gst
