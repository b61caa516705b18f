/*
 * Hands a stream's decoded samples to the current target, if there is one, and holds its decoder
 * weakly. The mutex guards only the target; GWeakRef locks for itself.
 */
#include "streaming/video/frame_router.h"

#include "streaming/video/frame_target.h"

namespace kestrove::gst {

FrameRouter::FrameRouter() { g_weak_ref_init(&m_decoder, nullptr); }

FrameRouter::~FrameRouter() { g_weak_ref_clear(&m_decoder); }

void FrameRouter::setDecoder(GstElement *decoder) { g_weak_ref_set(&m_decoder, decoder); }

GstElement *FrameRouter::decoder() { return static_cast<GstElement *>(g_weak_ref_get(&m_decoder)); }

void FrameRouter::setTarget(std::shared_ptr<FrameTarget> target)
{
    std::lock_guard lock(m_mutex);
    m_target = std::move(target);
}

void FrameRouter::clearTarget(const FrameTarget *target)
{
    std::lock_guard lock(m_mutex);
    if (m_target.get() == target)
        m_target.reset();
}

void FrameRouter::deliver(GstSample *sample)
{
    std::shared_ptr<FrameTarget> target;
    {
        // Copied under the lock and called outside it: a long conversion does not block setTarget,
        // and the copy keeps the target alive.
        std::lock_guard lock(m_mutex);
        target = m_target;
    }
    if (target)
        target->deliver(sample);
}

} // namespace kestrove::gst
