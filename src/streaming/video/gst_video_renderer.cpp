/*
 * Carries a media stream's decoded frames to the view, either pushed into a video sink or fetched
 * by the view as images. The stream's router hands samples to the frame target on the streaming
 * thread; the target posts its notices to the main thread, where onFrameReady feeds the sink or
 * emits imageReady. Source and output can be set in either order, and choosing one kind of output
 * ends the other.
 */
#include "streaming/video/gst_video_renderer.h"

#include "core/errors.h"
#include "streaming/video/frame_target.h"
#include "streaming/video/warm_up.h"

#include <QFutureWatcher>
#include <QVideoFrame>
#include <QVideoSink>
#include <chrono>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

namespace kestrove::gst {

GstVideoRenderer::GstVideoRenderer()
    : m_poster(MainThreadPoster::create())
    , m_frameSize(0, 0)
{
    m_target = std::make_shared<FrameTarget>(
        m_poster, [this](QSize size) { onFrameSize(size); }, [this] { onFrameReady(); });
}

GstVideoRenderer::~GstVideoRenderer()
{
    // The callbacks posted through this capture the renderer, so it is closed before anything else
    // is taken down.
    m_poster->close();
    m_target->setOutput(FrameTarget::Output::None, {});
    detachSource();
}

void GstVideoRenderer::setDetailedStats(bool on)
{
    m_detailedStats = on;
    updateDecoderProbes();
}

// The probes sit on the source's decoder, and only while detailed stats are on.
void GstVideoRenderer::updateDecoderProbes()
{
    // Cleared first, so a repeated call or a new source never leaves two sets of probes feeding
    // the one timer.
    m_decoderProbes.clear();
    if (!m_detailedStats || !m_source || !m_source->router())
        return;
    // The router holds the decoder weakly: this is null once the decoder is gone, otherwise a
    // reference to release below.
    if (GstElement *decoder = m_source->router()->decoder()) {
        m_decoderProbes = timeElement(decoder, m_decodeTimer);
        gst_object_unref(decoder);
    }
}

QCoro::Task<> GstVideoRenderer::initialize()
{
    // Loading the plugins takes a fraction of a second, a first registry scan a few; a
    // preparation that hangs fails the connect instead of keeping it busy for ever.
    constexpr std::chrono::seconds limit(30);
    QFuture<void> ready = warmUp();
    if (!ready.isFinished()) {
        QFutureWatcher<void> watcher;
        watcher.setFuture(ready);
        const auto finished = co_await qCoro(&watcher, &QFutureWatcher<void>::finished, limit);
        // The future is asked again because it may have finished just as the wait ran out. A
        // timeout ends only the wait: the thread runs on, and a later call finds the same future.
        if (!finished && !ready.isFinished())
            throw PlatformError(QStringLiteral("the video decoders did not load within %1 s").arg(limit.count()));
    }
    // The warm-up thread swallows its exceptions, so a failed start has to surface here.
    ensureInitialized();
}

void GstVideoRenderer::setSource(MediaStream *stream)
{
    detachSource();
    m_source = qobject_cast<GstMediaStream *>(stream);
    if (m_source && m_source->router())
        m_source->router()->setTarget(m_target);
    updateDecoderProbes();
}

void GstVideoRenderer::detachSource()
{
    // Clears the router only if it still holds this target, so another renderer that took over the
    // stream keeps its own.
    if (m_source && m_source->router())
        m_source->router()->clearTarget(m_target.get());
    m_source.clear();
    m_decoderProbes.clear();
}

// The sink is used on the main thread only, where it is also destroyed: a QPointer is enough.
void GstVideoRenderer::setVideoSink(QVideoSink *sink)
{
    m_sink = sink;
    m_usesSink = sink != nullptr;
    m_target->setOutput(sink ? FrameTarget::Output::Frames : FrameTarget::Output::None, {});
}

void GstVideoRenderer::setImageSize(QSize size)
{
    // An empty size, such as 640x0, stops conversion altogether.
    m_sink.clear();
    m_usesSink = false;
    m_target->setOutput(size.isEmpty() ? FrameTarget::Output::None : FrameTarget::Output::Images, size);
}

QImage GstVideoRenderer::takeImage(QRegion *changed) { return m_target->takeImage(changed); }

QImage GstVideoRenderer::currentFrame() const { return m_target->snapshot(); }

VideoFrameStats GstVideoRenderer::frameStats() const
{
    VideoFrameStats stats = m_target->stats();
    // Separate relaxed loads: the three values may be a frame apart from each other.
    stats.received = m_decodeTimer->entered.load(std::memory_order_relaxed);
    stats.decodeTimed = m_decodeTimer->timed.load(std::memory_order_relaxed);
    stats.decodeTimeUs = m_decodeTimer->totalUs.load(std::memory_order_relaxed);
    return stats;
}

QCoro::Task<> GstVideoRenderer::dispose()
{
    m_sink.clear();
    m_usesSink = false;
    // As in the destructor, but the poster stays open, so a source and an output can be set again.
    m_target->setOutput(FrameTarget::Output::None, {});
    detachSource();
    co_return;
}

void GstVideoRenderer::onFrameReady()
{
    if (!m_usesSink) {
        emit imageReady();
        return;
    }
    const QVideoFrame frame = m_target->takeFrame();
    if (!m_sink)
        setVideoSink(nullptr); // its view is gone: stop making frames for it
    else if (frame.isValid())
        m_sink->setVideoFrame(frame);
}

void GstVideoRenderer::onFrameSize(QSize size)
{
    const QSizeF s(size);
    if (s == m_frameSize)
        return;
    m_frameSize = s;
    emit frameSizeChanged();
}

} // namespace kestrove::gst
