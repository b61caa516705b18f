#pragma once

// The WebRTC stack as the session sees it. The real implementation lives on GStreamer's
// webrtcbin (webrtc_gst.h); tests may substitute fakes for exact event orders.
//
// Threading contract: every method is called on the Qt main thread, and every signal is
// emitted on the Qt main thread. Implementations marshal their own threads' events there
// through queued calls bound to a context object that dies with its owner.

#include "core/ice_server.h"

#include <QImage>
#include <QRegion>
#include <QObject>
#include <QSize>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QVideoSink;

namespace kestrove {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class DataChannelState { Connecting, Open, Closing, Closed };

struct SessionDescription {
    QString sdp;
    QString type; // "offer" or "answer"
};

struct IceCandidate {
    std::optional<QString> candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct DataChannelInit {
    bool ordered = true;
    int maxRetransmits = -1;    // -1: no limit
    int maxPacketLifeTime = -1; // -1: no limit
    QString protocol;
    bool negotiated = false;
};

class DataChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QString label() const = 0;
    virtual DataChannelState state() const = 0;
    // Sends one text message; does not wait. Dropped silently when it cannot be sent.
    virtual void sendText(const QByteArray &utf8) = 0;
    // Closes the channel; completes once it is closed (or can no longer close).
    virtual QCoro::Task<> close() = 0;
    // Bytes sent but not yet handed to the transport: what a sender paces itself by.
    virtual quint64 bufferedAmount() const { return 0; }
    // bufferedAmountLow() is emitted when the buffered amount falls to this or below.
    virtual void setBufferedAmountLowThreshold(quint64 bytes) { Q_UNUSED(bytes); }

signals:
    void stateChanged(kestrove::DataChannelState state);
    void textMessage(const QByteArray &utf8);
    void binaryMessage(const QByteArray &data);
    void bufferedAmountLow();
};

// A remote media stream: the decoded output of one remote track. Owned by its peer
// connection; a renderer given it as its source draws its frames.
class MediaStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QString id() const = 0;
};

struct MediaTrack {
    QString kind; // "video" or "audio"
    QString id;
};

// Counters of the frames that went through a renderer, for statistics and benchmarks.
struct VideoFrameStats {
    quint64 decoded = 0;   // frames out of the decoder while a view was attached
    quint64 delivered = 0; // frames a view or sink took
    quint64 replaced = 0;  // frames a newer one replaced before anybody took them
    // Counted only while detailed stats are on (setDetailedStats).
    quint64 received = 0;     // frames into the decoder
    quint64 decodeTimed = 0;  // frames whose time in the decoder was measured
    quint64 decodeTimeUs = 0; // the sum of those times
};

// What the stack reports of the received video, cumulative since the connection began.
// Optional figures are those a host or the stack may not provide.
struct InboundVideoStats {
    bool hasVideo = false; // false until an RTP video stream is being received
    QString codec;         // "VP8", "VP9", "H264"; empty until known
    quint64 packetsReceived = 0;
    quint64 bytesReceived = 0;
    qint64 packetsLost = 0;
    std::optional<double> jitterSeconds;
    std::optional<double> roundTripSeconds;
    // The sum of the times packets waited in the jitter buffer, and how many did: counted
    // only while detailed stats are on (PeerConnection::setDetailedStats).
    double jitterBufferDelaySeconds = 0;
    quint64 jitterBufferEmittedCount = 0;
    // From the host's capture clock to the screen: none of our hosts provides it.
    std::optional<double> captureToScreenSeconds;
    // Loss repair: the feedback sent to the host, and what came of it.
    quint64 nacksSent = 0;
    quint64 plisSent = 0;
    quint64 firsSent = 0;
    quint64 retransmissionsRequested = 0; // packets asked for again, repeats included
    quint64 retransmissionsInTime = 0;    // asked for, and here before the frame was given up
    quint64 packetsTooLate = 0;           // came after the jitter buffer had given them up
    quint64 packetsGivenUp = 0;           // never came in time
    quint64 keyframesReceived = 0;
    quint64 keyframeRequestsHeld = 0; // the depayloader's requests not passed on
    quint64 framesPaced = 0;          // shown later than decoded: spread out after a repair
    unsigned jitterBufferLatencyMs = 0;
};

// Turns a remote stream's decoded frames into what a view shows, and reports the frame size.
//
// Two kinds of view: a QVideoSink (YUV frames, converted and scaled by the GPU), or an image
// view that takes RGB images already converted and scaled, on the streaming thread, to the
// size it shows them at (setImageSize), so that drawing them is a plain copy. Either way at
// most one frame waits for the view: a newer frame replaces an older one not yet taken, and
// frames reach the view on the main thread only.
class VideoRenderer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QSizeF frameSize READ frameSize NOTIFY frameSizeChanged)
public:
    using QObject::QObject;
    virtual QCoro::Task<> initialize() = 0;
    virtual void setSource(MediaStream *stream) = 0;
    // The sink the frames go to; may be null. Safe to change at any time; a sink that is
    // destroyed is dropped by itself.
    Q_INVOKABLE virtual void setVideoSink(QVideoSink *sink) = 0;
    // Images of this size in pixels, for an image view; an empty size stops them.
    virtual void setImageSize(QSize size) = 0;
    // The newest image not yet taken (null if none). imageReady() says when to look. `changed`,
    // if given, receives where it differs from the image taken before it (in image pixels).
    virtual QImage takeImage(QRegion *changed = nullptr) = 0;
    // The newest decoded frame as an RGB image at the stream's own size (null if none), without
    // taking anything from the view.
    virtual QImage currentFrame() const { return {}; }
    virtual QSizeF frameSize() const = 0;
    virtual VideoFrameStats frameStats() const = 0;
    // Measures what costs something to measure (frames into the decoder, decode times) only
    // while on; off, nothing is measured at all.
    virtual void setDetailedStats(bool on) { Q_UNUSED(on); }
    virtual QCoro::Task<> dispose() = 0;

signals:
    // Emitted only when the size actually changes.
    void frameSizeChanged();
    // A new image waits in takeImage(); emitted once until it is taken.
    void imageReady();
};

class PeerConnection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Channels are owned by the peer connection and live until it is destroyed.
    virtual QCoro::Task<DataChannel *> createDataChannel(QString label, DataChannelInit init) = 0;
    virtual QCoro::Task<> addRecvOnlyVideoTransceiver() = 0;
    virtual QCoro::Task<SessionDescription> createOffer() = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> addIceCandidate(IceCandidate candidate) = 0;
    virtual PeerConnectionState connectionState() const = 0;
    virtual QCoro::Task<> close() = 0;
    // The stack's statistics of the received video. Throws when the connection is closed,
    // or is destroyed before they come.
    virtual QCoro::Task<InboundVideoStats> getStats() { co_return InboundVideoStats{}; }
    // Measures what costs something to measure (the jitter buffer's delay) only while on.
    virtual void setDetailedStats(bool on) { Q_UNUSED(on); }

signals:
    void iceCandidate(const kestrove::IceCandidate &candidate);
    void track(const kestrove::MediaTrack &track, const QList<QPointer<kestrove::MediaStream>> &streams);
    void connectionStateChanged(kestrove::PeerConnectionState state);
};

// Creates the stack's objects. Failures are thrown as exceptions carrying the stack's text.
class WebRtcFactory {
public:
    virtual ~WebRtcFactory() = default;
    virtual QCoro::Task<std::unique_ptr<PeerConnection>> createPeerConnection(QList<IceServer> iceServers) = 0;
    virtual std::unique_ptr<VideoRenderer> createRenderer() = 0;
    // Prepares, in the background, what the first connection would otherwise wait for.
    virtual void prewarm() {}

    // The process's real stack (webrtcbin).
    static WebRtcFactory &real();
};

} // namespace kestrove

Q_DECLARE_METATYPE(kestrove::IceCandidate)
Q_DECLARE_METATYPE(kestrove::MediaTrack)
