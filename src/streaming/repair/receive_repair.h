#pragma once

#include "streaming/repair/loss_recovery.h"

#include <QtGlobal>
#include <atomic>
#include <memory>

namespace kestrove::gst {

// Shared with the GStreamer threads: when the transport last received anything.
struct TransportLiveness {
    std::atomic<qint64> lastPacketUs{0};
    std::atomic<bool> mediaSeen{false};
};

// Shared between a connection's main thread and its streaming threads: what loss repair
// knows of the link, and its keyframe requests.
struct ReceiveRepair {
    std::shared_ptr<TransportLiveness> liveness = std::make_shared<TransportLiveness>();
    // How long repairs take (RepairTimes), or the jitter buffer's own figure until enough were
    // timed; 0 until a retransmission came.
    std::atomic<qint64> roundTripUs{0};
    // The video jitter buffer's wait.
    std::atomic<qint64> jitterWaitUs{0};
    RepairTimes repairTimes;
    KeyframeRequests keyframes;
    // Requests passed on to the session, numbered from 1.
    std::atomic<unsigned> keyframeRequestCount{0};
};

} // namespace kestrove::gst
