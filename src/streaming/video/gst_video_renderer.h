/*
 * Declares the renderer that joins a stream's router, a frame target and the view; its state
 * belongs to the main thread, and frames cross from the streaming thread inside the target.
 */
#pragma once

#include "streaming/webrtc/dwell_timer.h"
#include "streaming/webrtc/gst_media_stream.h"
#include "streaming/webrtc/pad_probe.h"
#include "streaming/webrtc/webrtc.h"
#include "streaming/webrtc/webrtc_gst_util.h"

#include <QPointer>
#include <QSize>
#include <memory>
#include <vector>

namespace kestrove::gst {

class FrameTarget;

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
    QImage currentFrame() const override;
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
    // Shared with the router, whose delivery in progress may keep it alive after the renderer is
    // gone.
    std::shared_ptr<FrameTarget> m_target;
    QPointer<GstMediaStream> m_source;
    QPointer<QVideoSink> m_sink;
    // Stays true when the sink is destroyed and m_sink turns null, which tells a lost sink from
    // image output.
    bool m_usesSink = false;
    QSizeF m_frameSize;
    bool m_detailedStats = false;
    std::vector<PadProbe> m_decoderProbes;
    // One timer for the renderer's whole life, handed to the probes of each decoder in turn.
    std::shared_ptr<DwellTimer> m_decodeTimer = std::make_shared<DwellTimer>(DwellTimer::Key::Timestamp);
};

} // namespace kestrove::gst
