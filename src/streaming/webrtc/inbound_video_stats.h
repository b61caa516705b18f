#pragma once

#include "streaming/webrtc/webrtc.h"

#include <gst/gst.h>
#include <optional>

namespace kestrove::gst {

// The received video's figures in a reply of webrtcbin's "get-stats": those of the stream
// with `videoSsrc`, or without one, of the video stream that received the most.
InboundVideoStats parseInboundVideoStats(const GstStructure *stats, std::optional<quint32> videoSsrc);

} // namespace kestrove::gst
