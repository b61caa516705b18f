#pragma once

#include "streaming/repair/receive_repair.h"

#include <gst/gst.h>
#include <memory>

namespace kestrove::gst {

// Puts the depayloader's keyframe requests through `repair`'s rules (PLI where the host takes
// it, no storm) and counts the keyframes that come out of it.
void watchKeyframes(GstElement *depayloader, const std::shared_ptr<ReceiveRepair> &repair);

} // namespace kestrove::gst
