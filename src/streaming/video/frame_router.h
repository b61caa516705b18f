#pragma once

#include "streaming/repair/loss_recovery.h"

#include <gst/gst.h>
#include <memory>
#include <mutex>

namespace kestrove::gst {

class FrameTarget;

// Where a remote video stream's decoded frames go: one renderer at a time.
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
    // Used on the streaming thread only.
    FramePacer pacer;

private:
    std::mutex m_mutex;
    std::shared_ptr<FrameTarget> m_target;
    GWeakRef m_decoder;
};

} // namespace kestrove::gst
