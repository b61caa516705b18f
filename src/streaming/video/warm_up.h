#pragma once

#include <QFuture>

namespace kestrove::gst {

// Starts GStreamer and loads what a connect needs, on a thread of its own; returns at once.
void prewarm();

// The same work, done once per process; finished when it has been.
QFuture<void> warmUp();

} // namespace kestrove::gst
