/*
 * A PeerConnection built on a GStreamer pipeline around webrtcbin, with the state that its
 * statistics and link adaptation share. Both find the jitter buffers through forEachJitterBuffer
 * and pick the video's by m_videoSsrc. What must outlast a suspended getStats is held by shared
 * pointer, so a copy can stand in for the connection. Callers use the PeerConnection interface and
 * get their object from create, since the constructor is private.
 */
#pragma once

#include "streaming/repair/receive_repair.h"
#include "streaming/video/frame_router.h"
#include "streaming/webrtc/dwell_timer.h"
#include "streaming/webrtc/gst_data_channel.h"
#include "streaming/webrtc/pad_probe.h"
#include "streaming/webrtc/tuning.h"
#include "streaming/webrtc/webrtc.h"
#include "streaming/webrtc/webrtc_gst_util.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrove::gst {

struct LinkedPad;

// Calls `f` with each of webrtcbin's jitter buffers (one per received SSRC) and the SSRC its
// caps name, if any.
void forEachJitterBuffer(GstElement *webrtc, const std::function<void(GstElement *, std::optional<quint32>)> &f);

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
    // The jitter buffers' wait follows the round trip and jitter they measure, and their late repairs.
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
    // The same object as m_repair->liveness, so m_repair must stay declared above it: members are
    // initialised in declaration order.
    std::shared_ptr<Liveness> m_liveness = m_repair->liveness;
    std::vector<std::shared_ptr<PromiseResult>> m_pending;
    QList<QPointer<GstDataChannel>> m_channels;
    QTimer m_watchdog;
    // Initialised from the knob while the connection is constructed, so a changed jitterLatencyMs
    // has to be set before that.
    JitterWait m_jitterWait{tuning().jitterLatencyMs};
    QElapsedTimer m_linkClock;
    PeerConnectionState m_state = PeerConnectionState::New;
    QString m_localSdp;
    QString m_remoteSdp;
    bool m_hasAudioTransceiver = false;
    bool m_closed = false;
    // May still hold settled results: they are dropped at the next getStats call.
    std::vector<std::shared_ptr<PromiseResult>> m_pendingStats;
    bool m_detailedStats = false;
    // The video jitter buffers being timed, and their probes.
    std::vector<GstElement *> m_timedJitterBuffers; // compared only
    // Destroying an entry takes its probe off the pad. Clear this together with
    // m_timedJitterBuffers, or a buffer still listed there would be skipped when timing is turned
    // on again.
    std::vector<PadProbe> m_jitterProbes;
    std::shared_ptr<DwellTimer> m_jitterTimer = std::make_shared<DwellTimer>(DwellTimer::Key::RtpSequence);
    QString m_videoCodec;
    std::shared_ptr<FrameRouter> m_videoRouter;
    // While empty, watchJitterBuffers does nothing, adaptToLink treats every jitter buffer as the
    // video's, and the stats parser goes by clock rate instead.
    std::optional<quint32> m_videoSsrc;

    friend class GstDataChannel;
};

} // namespace kestrove::gst
