#pragma once

// The WebRTC stack on GStreamer's webrtcbin. Every GStreamer event reaches the main thread
// through a MainThreadPoster that the owning object closes first thing when it dies; decoded
// frames are converted on the streaming thread and wait in a one-frame slot for the view.

#include "streaming/repair/loss_recovery.h"
#include "streaming/webrtc/webrtc.h"
#include "streaming/webrtc/webrtc_gst_util.h"

#include <QElapsedTimer>
#include <QList>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <array>
#include <atomic>
#include <functional>
#include <vector>

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace kestrove::gst {

// Knobs of the layer; the defaults are what the viewer uses (benchmarks change them).
struct Tuning {
    // webrtcbin's jitterbuffer latency. In-order packets pass at once; this bounds how long
    // a frame waits for a lost packet's retransmission.
    unsigned jitterLatencyMs = 100;
    // RTCP's share of the link, in bit/s: sets how often reports, and so early feedback, may go.
    double rtcpBitsPerSecond = 64000;
    // A connection that received media goes Failed after this long without any packet.
    int silenceLimitMs = 20000;
    // How long a channel's close waits for the peer before it counts as closed.
    int channelCloseTimeoutMs = 2000;
};
Tuning &tuning();

// webrtcbin's forms of the ICE servers: one stun://host:port (the first STUN entry) and
// turn(s)://user:pass@host:port with user and password URL-escaped. Throws PlatformError
// for an entry webrtcbin cannot take.
struct WebRtcBinIceServers {
    QString stunServer;
    QStringList turnServers;
};
WebRtcBinIceServers webRtcBinIceServers(const QList<IceServer> &servers);

// The caps of the receive-only transceivers: VP8, VP9 and H.264 for video; Opus for audio.
GstCaps *videoReceiveCaps();
GstCaps *audioReceiveCaps();

// Times how long buffers stay inside an element, between its sink and source pads, matched
// by a key (an RTP sequence number, a timestamp). The pads' streaming threads call it.
class DwellTimer {
public:
    enum class Key { RtpSequence, Timestamp };
    explicit DwellTimer(Key key) : m_key(key) {}
    void enter(GstBuffer *buffer);
    void leave(GstBuffer *buffer);
    Key key() const { return m_key; }

    std::atomic<quint64> entered{0};
    std::atomic<quint64> timed{0};
    std::atomic<quint64> totalUs{0};

private:
    struct Slot {
        quint64 key = 0;
        gint64 sinceUs = -1;
    };
    std::optional<quint64> keyOf(GstBuffer *buffer) const;
    size_t slotOf(quint64 key) const;
    const Key m_key;
    std::mutex m_mutex;
    // Enough for the packets of a frame that waits for a retransmission.
    std::array<Slot, 512> m_slots{};
};

// A pad probe that is removed with this object.
class PadProbe {
public:
    PadProbe(GstPad *pad, gulong id) : m_pad(pad), m_id(id) {}
    PadProbe(PadProbe &&other) noexcept : m_pad(std::exchange(other.m_pad, nullptr)), m_id(other.m_id) {}
    PadProbe &operator=(PadProbe &&) = delete;
    ~PadProbe();

private:
    GstPad *m_pad; // owned reference
    gulong m_id;
};

// Probes that feed `timer` from the element's "sink" and "src" pads.
std::vector<PadProbe> timeElement(GstElement *element, const std::shared_ptr<DwellTimer> &timer);

// Where a remote video stream's decoded frames go: one renderer at a time.
class FrameTarget;
class FrameRouter {
public:
    FrameRouter();
    ~FrameRouter();
    FrameRouter(const FrameRouter &) = delete;
    FrameRouter &operator=(const FrameRouter &) = delete;
    // The stream's decoder, for statistics; a new reference, or null once it is gone.
    void setDecoder(GstElement *decoder);
    GstElement *decoder();
    void setTarget(std::shared_ptr<FrameTarget> target);
    // Clears the target only if it is still `target`.
    void clearTarget(const FrameTarget *target);
    void deliver(GstSample *sample);

private:
    std::mutex m_mutex;
    std::shared_ptr<FrameTarget> m_target;
    GWeakRef m_decoder;
};

class GstPeerConnection;
struct LinkedPad;

// Shared with the GStreamer threads: when the transport last received anything.
struct TransportLiveness {
    std::atomic<qint64> lastPacketUs{0};
    std::atomic<bool> mediaSeen{false};
};

// Shared between a connection's main thread and its streaming threads: what loss repair
// knows of the link, and its keyframe requests.
struct ReceiveRepair {
    std::shared_ptr<TransportLiveness> liveness = std::make_shared<TransportLiveness>();
    // As the jitter buffers measure it from retransmissions; 0 until one came.
    std::atomic<qint64> roundTripUs{0};
    KeyframeRequests keyframes;
};

// Calls `f` with each of webrtcbin's jitter buffers (one per received SSRC) and the SSRC its
// caps name, if any.
void forEachJitterBuffer(GstElement *webrtc, const std::function<void(GstElement *, std::optional<quint32>)> &f);

class GstMediaStream final : public MediaStream {
    Q_OBJECT
public:
    GstMediaStream(QString id, std::shared_ptr<FrameRouter> router, QObject *parent);
    QString id() const override { return m_id; }
    const std::shared_ptr<FrameRouter> &router() const { return m_router; }

private:
    QString m_id;
    std::shared_ptr<FrameRouter> m_router;
};

class GstDataChannel final : public DataChannel {
    Q_OBJECT
public:
    // Takes a reference to `channel`.
    GstDataChannel(GstWebRTCDataChannel *channel, GstPeerConnection *owner);
    ~GstDataChannel() override;

    QString label() const override { return m_label; }
    DataChannelState state() const override { return m_state; }
    void sendText(const QByteArray &utf8) override;
    QCoro::Task<> close() override;

    // The connection is gone (failed or closed): the channel can no longer close cleanly.
    void markClosed();

private:
    void setState(DataChannelState state);

    GstWebRTCDataChannel *m_channel;
    GstPeerConnection *m_owner;
    std::shared_ptr<MainThreadPoster> m_poster;
    std::vector<gulong> m_handlers;
    QString m_label;
    DataChannelState m_state = DataChannelState::Connecting;

    friend class GstPeerConnection;
};

class GstPeerConnection final : public PeerConnection {
    Q_OBJECT
public:
    static std::unique_ptr<GstPeerConnection> create(const QList<IceServer> &iceServers);
    ~GstPeerConnection() override;

    QCoro::Task<DataChannel *> createDataChannel(QString label, DataChannelInit init) override;
    QCoro::Task<> addRecvOnlyVideoTransceiver() override;
    QCoro::Task<SessionDescription> createOffer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    PeerConnectionState connectionState() const override { return m_state; }
    QCoro::Task<> close() override;
    QCoro::Task<InboundVideoStats> getStats() override;
    void setDetailedStats(bool on) override;

    using Liveness = TransportLiveness;

private:
    GstPeerConnection();
    void setup(const QList<IceServer> &iceServers);
    void setState(PeerConnectionState state);
    void onStackState(PeerConnectionState state);
    void onLocalCandidate(int mLineIndex, const QString &candidate);
    void onRemoteTrack(const LinkedPad &linked);
    void checkLiveness();
    // The jitter buffers' wait follows the round trip and jitter they measure.
    void adaptToLink();
    QCoro::Task<StructurePtr> run(const char *action, gpointer argument);
    QCoro::Task<> setDescription(const char *action, const SessionDescription &description);
    void teardown();
    void throwIfClosed() const;
    void watchJitterBuffers();
    void failPendingStats(const QString &text);

    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    std::shared_ptr<MainThreadPoster> m_poster;
    std::shared_ptr<ReceiveRepair> m_repair = std::make_shared<ReceiveRepair>();
    std::shared_ptr<Liveness> m_liveness = m_repair->liveness;
    std::vector<std::shared_ptr<PromiseResult>> m_pending;
    QList<QPointer<GstDataChannel>> m_channels;
    QTimer m_watchdog;
    PeerConnectionState m_state = PeerConnectionState::New;
    QString m_localSdp;
    QString m_remoteSdp;
    bool m_hasAudioTransceiver = false;
    bool m_closed = false;
    std::vector<std::shared_ptr<PromiseResult>> m_pendingStats;
    bool m_detailedStats = false;
    // The video jitter buffers being timed, and their probes.
    std::vector<GstElement *> m_timedJitterBuffers; // compared only
    std::vector<PadProbe> m_jitterProbes;
    std::shared_ptr<DwellTimer> m_jitterTimer = std::make_shared<DwellTimer>(DwellTimer::Key::RtpSequence);
    QString m_videoCodec;
    std::optional<quint32> m_videoSsrc;

    friend class GstDataChannel;
};

class GstVideoRenderer final : public VideoRenderer {
    Q_OBJECT
public:
    GstVideoRenderer();
    ~GstVideoRenderer() override;

    QCoro::Task<> initialize() override;
    void setSource(MediaStream *stream) override;
    void setVideoSink(QVideoSink *sink) override;
    void setImageSize(QSize size) override;
    QImage takeImage(QRegion *changed = nullptr) override;
    QSizeF frameSize() const override { return m_frameSize; }
    VideoFrameStats frameStats() const override;
    void setDetailedStats(bool on) override;
    QCoro::Task<> dispose() override;

private:
    void onFrameSize(QSize size);
    void onFrameReady();
    void detachSource();
    void updateDecoderProbes();

    std::shared_ptr<MainThreadPoster> m_poster;
    std::shared_ptr<FrameTarget> m_target;
    QPointer<GstMediaStream> m_source;
    QPointer<QVideoSink> m_sink;
    bool m_usesSink = false;
    QSizeF m_frameSize;
    bool m_detailedStats = false;
    std::vector<PadProbe> m_decoderProbes;
    std::shared_ptr<DwellTimer> m_decodeTimer = std::make_shared<DwellTimer>(DwellTimer::Key::Timestamp);
};

// The received video's figures in a reply of webrtcbin's "get-stats".
// The received video's figures in a reply of webrtcbin's "get-stats": those of the stream
// with `videoSsrc`, or without one, of the video stream that received the most.
InboundVideoStats parseInboundVideoStats(const GstStructure *stats, std::optional<quint32> videoSsrc);

// Links a new webrtcbin source pad to its decoding branch (or a fakesink for other media),
// on the streaming thread that reports the pad. Returns the kind ("video"/"audio"/other),
// and for video the router of its frames. Shared with the tests' peers.
struct LinkedPad {
    QString kind;
    QString streamId; // empty when the caps name none
    QString trackId;
    int mLineIndex = -1;
    QString encoding;            // "VP8", "VP9", "H264", "OPUS"...
    std::optional<quint32> ssrc; // when the caps name it
    std::shared_ptr<FrameRouter> router;
};
// With `repair`, the depayloader's keyframe requests go through its rules (PLI where the host
// takes it, no storm) and the keyframes that arrive are counted.
LinkedPad linkRemotePad(GstElement *webrtc, GstPad *pad, std::shared_ptr<ReceiveRepair> repair = nullptr);

// Starts GStreamer and loads what a connect needs, on a thread of its own; returns at once.
void prewarm();

} // namespace kestrove::gst
