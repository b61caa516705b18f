#pragma once

// One viewer's WebRTC session on its own webrtcbin pipeline: answers the viewer's offer,
// sends the desktop frames it is given as video and carries the viewer's data channels.
//
// Every method is called on the Qt main thread and every signal is emitted there. GStreamer's
// threads reach the peer only through queued calls that look the peer up by a serial number,
// so nothing they post can touch a peer that is gone.

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstBufferPool GstBufferPool;
typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;
struct SendCounters;

struct VideoSettings {
    QString codec; // "vp8" or "h264"
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrateKbps = 2500;
    double gopSeconds = 2; // 0: keyframes only at the start and on request
    bool fec = false;
    // Non-empty: frames come encoded in this stream (pushEncoded) instead of as pictures.
    QByteArray encodedCaps;
};

struct IceSettings {
    QStringList turnServers; // turn://user:pass@host:port
    bool relayOnly = false;
};

// What a viewer's session received and did since it began.
struct SendStats {
    quint64 nacks = 0; // packets the viewer asked for again
    quint64 plis = 0;
    quint64 firs = 0;
    quint64 retransmitted = 0;
    quint64 keyframes = 0;
    quint64 packets = 0; // RTP packets of the video, retransmissions not counted
};

class ViewerPeer : public QObject {
    Q_OBJECT
public:
    ViewerPeer(QString viewerId, VideoSettings video, IceSettings ice = {}, QObject *parent = nullptr);
    ~ViewerPeer() override;

    // Builds the pipeline and applies the offer; the answer follows as answerReady. False with
    // `error` set when the offer cannot be answered (not SDP, no video codec we send).
    bool start(const QByteArray &offerSdp, QString *error);

    // A viewer candidate; held until the offer has been applied.
    void addRemoteCandidate(const QString &candidate, const std::optional<QString> &sdpMid,
                            std::optional<int> sdpMLineIndex);

    bool sendsVideo() const { return m_appsrc != nullptr; }
    void pushFrame(const QImage &frame);
    void pushEncoded(GstBuffer *frame);

    // Sends a text message on the viewer's channel with this label if it is open.
    void sendText(const QString &label, const QByteArray &text);

    QString viewerId() const { return m_viewerId; }
    SendStats stats() const;

signals:
    void answerReady(const QString &sdp);
    void localCandidate(const QString &candidate, const QString &sdpMid, int sdpMLineIndex);
    void channelMessage(const QString &label, const QByteArray &text);
    // The connection failed or the pipeline broke; the owner should drop this peer.
    void ended(const QString &why);

private:
    struct Candidate {
        QString candidate;
        std::optional<QString> sdpMid;
        std::optional<int> sdpMLineIndex;
    };

    static ViewerPeer *find(quintptr serial);
    template <typename F>
    static void onMain(quintptr serial, F f);

    static void onIceCandidate(GstElement *, unsigned mline, char *candidate, void *serial);
    static void onDataChannel(GstElement *, GstWebRTCDataChannel *channel, void *serial);
    static void onMessageString(GstWebRTCDataChannel *channel, char *text, void *serial);
    static void onConnectionState(GstElement *webrtc, void *pspec, void *serial);
    static void onSinkCaps(void *pad, void *pspec, void *serial);
    static void onIncomingPad(GstElement *webrtc, void *pad, void *serial);

    void remoteApplied(const QString &error);
    void maybeAnswer();
    void answerCreated(GstWebRTCSessionDescription *answer, const QString &error);
    void applyCandidate(const Candidate &c);
    void keepChannel(GstWebRTCDataChannel *channel);
    void fail(const QString &why);

    quintptr m_serial;
    QString m_viewerId;
    VideoSettings m_video;
    IceSettings m_ice;
    std::unique_ptr<SendCounters> m_counters; // outlives the pipeline's threads
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    GstElement *m_appsrc = nullptr;
    GstBufferPool *m_framePool = nullptr; // I420 frames for the encoder
    QHash<QString, GstWebRTCDataChannel *> m_channels; // by label; we hold a reference
    QStringList m_offerMids;
    QStringList m_answerMids;
    QList<Candidate> m_pendingCandidates;
    bool m_remoteApplied = false;
    bool m_capsReady = false;
    bool m_answerRequested = false;
    bool m_ended = false;
};
