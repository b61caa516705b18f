#pragma once

namespace kestrove::gst {

// Starts GStreamer and loads what a connect needs, on a thread of its own; returns at once.
void prewarm();

} // namespace kestrove::gst
