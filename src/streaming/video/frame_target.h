#pragma once

// The one-frame slot between GStreamer's streaming thread and the view on the main thread.

#include "streaming/video/frame_imager.h"
#include "streaming/webrtc/webrtc.h"
#include "streaming/webrtc/webrtc_gst_util.h"

#include <QImage>
#include <QRegion>
#include <QSize>
#include <QVideoFrame>
#include <gst/video/video.h>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrove::gst {

// Decoded frames go in, made into what the view draws (an RGB image of the size shown, or a
// QVideoFrame for a sink): the newest frame always wins, a waiting frame that a newer one
// replaces passes on what it changed, and a new output (a view, a size) gets the newest frame
// at once instead of waiting for the host's next one.
class FrameTarget {
public:
    enum class Output { None, Frames, Images };

    // `onSize` is posted when the decoded size changes, `onReady` once per frame waiting.
    FrameTarget(std::shared_ptr<MainThreadPoster> poster, std::function<void(QSize)> onSize,
        std::function<void()> onReady);
    ~FrameTarget();
    FrameTarget(const FrameTarget &) = delete;
    FrameTarget &operator=(const FrameTarget &) = delete;

    // Main thread. A new output converts the newest frame for it before returning.
    void setOutput(Output output, QSize imageSize);
    // The waiting image (null if none) and, in `changed`, where it differs from the image
    // taken before it.
    QImage takeImage(QRegion *changed);
    QVideoFrame takeFrame();
    // The newest frame at its own size, converted apart from the view's images.
    QImage snapshot() const;
    VideoFrameStats stats() const;

    // Streaming thread.
    void deliver(GstSample *sample);

    // Tests: called with a frame's number as its conversion starts, on the converting thread,
    // to hold it there and order the threads.
    void setConversionHook(std::function<void(quint64 number)> hook) { m_conversionHook = std::move(hook); }

private:
    void convert(GstSample *sample, quint64 number);
    QImage toImage(GstVideoInfo &info, GstBuffer *buffer, QSize size, QRegion *changed);
    static QVideoFrame toVideoFrame(GstVideoInfo &info, GstBuffer *buffer);

    std::shared_ptr<MainThreadPoster> m_poster;
    std::function<void(QSize)> m_onSize;
    std::function<void()> m_onReady;
    std::function<void(quint64)> m_conversionHook;

    mutable std::mutex m_mutex;
    Output m_output = Output::None;
    QSize m_imageSize;
    QSize m_lastSize;
    GstSample *m_newest = nullptr; // the newest frame, for the next output
    quint64 m_newestNumber = 0;    // frames are numbered as they arrive, from 1
    QImage m_pendingImage;
    QRegion m_pendingChanged; // in the pending image, what differs from the image taken before
    QVideoFrame m_pendingFrame;
    quint64 m_pendingNumber = 0;
    quint64 m_countedNumber = 0; // the newest frame counted as decoded
    bool m_wakePending = false;
    VideoFrameStats m_stats;

    // Held while a frame is converted and put in the slot, so that frames reach the slot in the
    // order they were converted, and the image conversion's differences follow that order.
    std::mutex m_convertMutex;
    quint64 m_convertedNumber = 0;
    FrameImager m_imager;
    GstBuffer *m_previous = nullptr;
    GstVideoInfo m_previousInfo{};
    std::atomic<bool> m_restartImages = false;
};

} // namespace kestrove::gst
