#pragma once

// The WebRTC stack on GStreamer's webrtcbin, gathered from a header per part. Every GStreamer
// event reaches the main thread through a MainThreadPoster that the owning object closes first
// thing when it dies; decoded frames are converted on the streaming thread and wait in a
// one-frame slot for the view.

#include "streaming/repair/receive_repair.h"
#include "streaming/video/decode_branch.h"
#include "streaming/video/frame_router.h"
#include "streaming/video/gst_video_renderer.h"
#include "streaming/video/warm_up.h"
#include "streaming/webrtc/dwell_timer.h"
#include "streaming/webrtc/gst_data_channel.h"
#include "streaming/webrtc/gst_media_stream.h"
#include "streaming/webrtc/gst_peer_connection.h"
#include "streaming/webrtc/inbound_video_stats.h"
#include "streaming/webrtc/pad_probe.h"
#include "streaming/webrtc/tuning.h"
#include "streaming/webrtc/webrtcbin_ice_servers.h"
