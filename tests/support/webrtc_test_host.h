#pragma once

// Answering WebRTC peers for the tests of the viewer's WebRTC layer: a webrtcbin host in this
// process, the same host as a child process (so that it can be killed), and the viewer side
// built and negotiated the way the session does it.

#include "streaming/webrtc/webrtc.h"
#include "streaming/webrtc/webrtc_gst_util.h"

#include <QList>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace kestrove::test {

// Whatever answers the viewer's offer and trickles candidates both ways.
class TestAnswerer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void handleOffer(const QString &sdp) = 0;
    virtual void addIceCandidate(int mLineIndex, const QString &candidate) = 0;

signals:
    void answer(const QString &sdp);
    void iceCandidate(int mLineIndex, const QString &candidate);
};

struct HostOptions {
    QString codec = QStringLiteral("VP8"); // VP8, VP9 or H264
    QSize size{320, 240};
    int fps = 30;
    bool audio = false;
    // Writes the capture time (readStamp) into the top rows of every frame.
    bool stampFrames = false;
    // Share of the video's RTP packets lost before they reach webrtcbin, in percent.
    int dropPercent = 0;
    // After this many frames the video stops, as a host with a still screen (RTCP goes on).
    int stopVideoAfterFrames = -1;
    // Where the answer names the media stream of its tracks.
    enum class StreamIds { AsWebrtcbin, MediaLevelOnly, None };
    StreamIds streamIds = StreamIds::AsWebrtcbin;

    QStringList toArguments() const;
    static HostOptions fromArguments(const QStringList &arguments);
};

// 32 bits of g_get_monotonic_time() (µs) written into / read from the luma of a frame.
void writeStamp(quint8 *luma, int stride, int width, quint32 stamp);
std::optional<quint32> readStamp(const quint8 *luma, int stride, int width);

// A host on webrtcbin in this process.
class WebRtcTestHost : public TestAnswerer {
    Q_OBJECT
public:
    struct Channel {
        QString label;
        bool ordered = false;
        int maxRetransmits = 0;
        int maxPacketLifetime = 0;
        QString protocol;
        bool negotiated = true;
        int id = -1;
    };

    explicit WebRtcTestHost(HostOptions options = {}, QObject *parent = nullptr);
    ~WebRtcTestHost() override;

    // The answer follows once the encoders' caps have reached webrtcbin, so that it
    // announces the SSRCs actually sent.
    void handleOffer(const QString &sdp) override;
    void addIceCandidate(int mLineIndex, const QString &candidate) override;

    void sendText(const QString &label, const QByteArray &text);
    // Changes the resolution of the video mid-stream.
    void setVideoSize(QSize size);

    const QList<Channel> &channels() const { return m_channels; }
    // Text messages received per channel label, in order; binary ones are counted apart.
    QList<QByteArray> texts(const QString &label) const { return m_texts.value(label); }
    int binaryCount() const { return m_binaryCount; }
    int connectionState() const { return m_state; }

signals:
    void channelOpened(const QString &label);
    void textReceived(const QString &label, const QByteArray &text);
    void connectionStateChanged(int state);

private:
    void onDataChannel(GstWebRTCDataChannel *channel);
    void answerWhenReady();

    HostOptions m_options;
    std::shared_ptr<gst::MainThreadPoster> m_poster;
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    GstElement *m_videoCaps = nullptr;
    QString m_offer;
    int m_pendingCaps = 0;
    QList<Channel> m_channels;
    QList<GstWebRTCDataChannel *> m_gstChannels;
    QHash<QString, QList<QByteArray>> m_texts;
    int m_binaryCount = 0;
    int m_state = 0;
};

// The same host as a child process (the webrtc-test-host program), speaking JSON lines.
class WebRtcHostProcess : public TestAnswerer {
    Q_OBJECT
public:
    WebRtcHostProcess(const QString &program, const HostOptions &options, QObject *parent = nullptr);
    ~WebRtcHostProcess() override;
    void handleOffer(const QString &sdp) override;
    void addIceCandidate(int mLineIndex, const QString &candidate) override;
    // SIGKILL: the host vanishes without a word.
    void kill();

private:
    void write(const QByteArray &line);
    QProcess m_process;
    QByteArray m_buffer;
};

// The viewer's side as the session builds it: channels "input", "control", "data", then the
// receive-only video transceiver, then the offer.
struct ViewerPeer {
    std::unique_ptr<PeerConnection> pc;
    DataChannel *input = nullptr;
    DataChannel *control = nullptr;
    DataChannel *data = nullptr;
};

// Which fields the viewer receives with each of the host's candidates.
enum class CandidateFields { Both, IndexOnly, MidOnly };

// Builds the viewer, wires candidates both ways and negotiates with `answerer`; completes
// once the answer is applied.
QCoro::Task<ViewerPeer> connectViewer(TestAnswerer *answerer, CandidateFields fields = CandidateFields::Both);

} // namespace kestrove::test
