#pragma once

#include "streaming/repair/receive_repair.h"
#include "streaming/video/frame_router.h"

#include <gst/gst.h>
#include <QString>
#include <memory>
#include <optional>

namespace kestrove::gst {

// The caps of the receive-only transceivers: VP8, VP9 and H.264 for video; Opus for audio.
GstCaps *videoReceiveCaps();
GstCaps *audioReceiveCaps();

// Links a new webrtcbin source pad to its decoding branch (or a fakesink for other media),
// on the streaming thread that reports the pad. Returns the kind ("video"/"audio"/other),
// and for video the router of its frames. Shared with the tests' peers.
struct LinkedPad {
    QString kind;
    QString streamId; // empty when the caps name none
    QString trackId;
    int mLineIndex = -1;
    QString encoding;            // "VP8", "VP9", "H264", "OPUS"...
    std::optional<quint32> ssrc; // when the caps name it
    std::shared_ptr<FrameRouter> router;
};
// With `repair`, the depayloader's keyframe requests go through its rules (PLI where the host
// takes it, no storm) and the keyframes that arrive are counted.
LinkedPad linkRemotePad(GstElement *webrtc, GstPad *pad, std::shared_ptr<ReceiveRepair> repair = nullptr);

} // namespace kestrove::gst
