#pragma once

// A viewer for the devhost tests, on webrtcbin: offers the three data channels and a
// receive-only video section (VP8, VP9, H.264, each with RTX) the way the real viewer does,
// signals through the dev relay, decodes the video it receives and keeps what the host says on
// its channels.

#include "service/kestrove_api.h"

#include <QImage>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QWebSocket>
#include <atomic>

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace kestrove::test {

struct TestViewerOptions {
    bool audio = false; // also offer to receive audio, as a browser does
    QStringList codecs{QStringLiteral("VP8"), QStringLiteral("VP9"), QStringLiteral("H264")};
    // Every n-th video packet is lost on its way in (retransmissions excepted); 0: none.
    int dropEvery = 0;
    bool fec = false; // also offer RED and ULPFEC
};

class TestViewer : public QObject {
    Q_OBJECT
public:
    using Options = TestViewerOptions;

    explicit TestViewer(Options options = {});
    ~TestViewer() override;

    // Registers on the relay with a connect token's data and offers to `hostId`.
    void connectTo(const QString &signalingUrl, const Json &token, const QString &hostId);
    // Session-stop on signaling, then the peer connection closes.
    void stop();
    // Vanishes without a word: the signaling socket is dropped and the peer connection ends.
    void vanish();
    // Sends a raw frame on signaling (once connected).
    void sendSignalText(const QByteArray &frame);

    void send(const QString &label, const QByteArray &text);
    bool isOpen(const QString &label) const;
    QStringList received() const { return m_received; } // texts on "control", in order
    QString viewerId() const { return m_viewerId; }
    bool answered() const { return m_answered; }
    QString answerSdp() const { return m_answerSdp; }
    QString offerSdp() const { return m_offerSdp; }
    QStringList hostCandidates() const { return m_hostCandidates; } // as trickled by the host

    // Asks the host for a keyframe the way a decoder does: PLI, or FIR with `fir`.
    void requestKeyframe(bool fir);

    // The decoded video.
    QString videoCodec() const;
    quint32 videoSsrc() const; // as the RTP packets carry it
    int framesDecoded() const { return m_frames.load(); }
    QImage lastFrame() const;

signals:
    void controlMessage(const QByteArray &text);

private:
    void onSignal(const QString &text);
    void offerCreated(const QString &sdp, void *offer);
    void sendSignal(const Json &message);
    void addChannel(GstWebRTCDataChannel *channel);
    static void onIncomingPad(GstElement *webrtc, void *pad, void *self);
    static int onSample(GstElement *sink, void *self);
    static void onElementAdded(void *bin, void *subBin, GstElement *element, void *self);

    Options m_options;
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    QList<GstWebRTCDataChannel *> m_channels;
    QWebSocket m_socket;
    QString m_viewerId;
    QString m_hostId;
    QStringList m_localMids;
    QStringList m_received;
    bool m_answered = false;
    QString m_answerSdp;
    QString m_offerSdp;
    QStringList m_hostCandidates;
    GstElement *m_depay = nullptr; // guarded by m_frameLock
    std::atomic<int> m_packetsIn{0};
    mutable QMutex m_frameLock;
    QImage m_lastFrame;
    QString m_codec;
    quint32 m_ssrc = 0;
    std::atomic<int> m_frames{0};
};

} // namespace kestrove::test
