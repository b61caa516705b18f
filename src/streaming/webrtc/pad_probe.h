#pragma once

#include "streaming/webrtc/dwell_timer.h"

#include <gst/gst.h>
#include <memory>
#include <utility>
#include <vector>

namespace kestrove::gst {

// A pad probe that is removed with this object.
class PadProbe {
public:
    PadProbe(GstPad *pad, gulong id) : m_pad(pad), m_id(id) {}
    PadProbe(PadProbe &&other) noexcept : m_pad(std::exchange(other.m_pad, nullptr)), m_id(other.m_id) {}
    PadProbe &operator=(PadProbe &&) = delete;
    ~PadProbe();

private:
    GstPad *m_pad; // owned reference
    gulong m_id;
};

// Probes that feed `timer` from the element's "sink" and "src" pads.
std::vector<PadProbe> timeElement(GstElement *element, const std::shared_ptr<DwellTimer> &timer);

} // namespace kestrove::gst
