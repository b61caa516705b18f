/*
 * Times buffers through an element by probing its two pads. timeElement attaches one probe per
 * pad, both run onTimedBuffer on the streaming threads, and that calls the timer's enter or leave
 * for each buffer. The returned PadProbe objects own the probes, so timing lasts as long as the
 * caller keeps them.
 */
#include "streaming/webrtc/pad_probe.h"

namespace kestrove::gst {

PadProbe::~PadProbe()
{
    // Null after a move, so only the last holder removes the probe. Removal comes before the unref
    // because it needs the pad alive.
    if (m_pad) {
        gst_pad_remove_probe(m_pad, m_id);
        gst_object_unref(m_pad);
    }
}

namespace {
template <void (DwellTimer::*step)(GstBuffer *)>
GstPadProbeReturn onTimedBuffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    DwellTimer &timer = **static_cast<std::shared_ptr<DwellTimer> *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        (timer.*step)(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // A list passes the pad as one event, so its buffers are timed one by one.
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            (timer.*step)(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

template <void (DwellTimer::*step)(GstBuffer *)>
std::optional<PadProbe> probe(GstElement *element, const char *padName, const std::shared_ptr<DwellTimer> &timer)
{
    GstPad *pad = gst_element_get_static_pad(element, padName);
    if (!pad)
        return std::nullopt;
    // Each probe gets its own heap copy of the shared pointer, freed by the destroy callback, so
    // the timer outlives any callback using it.
    const gulong id = gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onTimedBuffer<step>, new std::shared_ptr<DwellTimer>(timer),
        [](gpointer d) { delete static_cast<std::shared_ptr<DwellTimer> *>(d); });
    // The pad reference obtained above passes to the PadProbe.
    return PadProbe(pad, id);
}
} // namespace

std::vector<PadProbe> timeElement(GstElement *element, const std::shared_ptr<DwellTimer> &timer)
{
    std::vector<PadProbe> probes;
    // The way out first: a buffer must not leave unseen after it was seen entering.
    if (auto out = probe<&DwellTimer::leave>(element, "src", timer))
        probes.push_back(std::move(*out));
    if (auto in = probe<&DwellTimer::enter>(element, "sink", timer))
        probes.push_back(std::move(*in));
    return probes;
}

} // namespace kestrove::gst
