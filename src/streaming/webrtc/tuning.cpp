/*
 * Keeps one process-wide Tuning, built on first use and returned by reference, so changes reach
 * later readers.
 */
#include "streaming/webrtc/tuning.h"

namespace kestrove::gst {

Tuning &tuning()
{
    static Tuning t;
    return t;
}

} // namespace kestrove::gst
