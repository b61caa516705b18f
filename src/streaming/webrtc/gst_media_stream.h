/*
 * Pairs a remote stream's id with the frame router that its video goes through.
 */
#pragma once

#include "streaming/video/frame_router.h"
#include "streaming/webrtc/webrtc.h"

#include <memory>

namespace kestrove::gst {

class GstMediaStream final : public MediaStream {
    Q_OBJECT
public:
    GstMediaStream(QString id, std::shared_ptr<FrameRouter> router, QObject *parent);
    QString id() const override { return m_id; }
    const std::shared_ptr<FrameRouter> &router() const { return m_router; }

private:
    QString m_id;
    // May be null: onRemoteTrack passes on whatever router the pad has.
    std::shared_ptr<FrameRouter> m_router;
};

} // namespace kestrove::gst
