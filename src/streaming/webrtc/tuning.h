#pragma once

#include <QtGlobal>

namespace kestrove::gst {

// Knobs of the layer; the defaults are what the viewer uses (benchmarks change them).
struct Tuning {
    // webrtcbin's jitterbuffer latency. In-order packets pass at once; this bounds how long
    // a frame waits for a lost packet's retransmission.
    unsigned jitterLatencyMs = 100;
    // The jitterbuffer starts once this many packets in a row have come, instead of holding the
    // stream's first packet for the whole latency; 0: wait.
    unsigned faststartPackets = 2;
    // RTCP's share of the link, in bit/s: sets how often reports, and so early feedback, may go.
    double rtcpBitsPerSecond = 64000;
    // A connection that received media goes Failed after this long without any packet.
    int silenceLimitMs = 20000;
    // How long a channel's close waits for the peer before it counts as closed.
    int channelCloseTimeoutMs = 2000;
};
Tuning &tuning();

} // namespace kestrove::gst
