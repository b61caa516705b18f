#include "streaming/webrtc/dwell_timer.h"

#include <utility>

namespace kestrove::gst {

std::optional<quint64> DwellTimer::keyOf(GstBuffer *buffer) const
{
    if (m_key == Key::Timestamp) {
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        return GST_CLOCK_TIME_IS_VALID(pts) ? std::optional<quint64>(pts) : std::nullopt;
    }
    guint8 header[4];
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header || (header[0] >> 6) != 2)
        return std::nullopt;
    return quint64(header[2]) << 8 | header[3];
}

size_t DwellTimer::slotOf(quint64 key) const
{
    // Sequence numbers follow each other; timestamps step by a frame's duration, which
    // would crowd a few slots: they are spread by a multiplicative hash.
    static_assert(std::tuple_size_v<decltype(m_slots)> == 512);
    return m_key == Key::RtpSequence ? size_t(key % 512) : size_t((key * 0x9E3779B97F4A7C15ull) >> 55);
}

void DwellTimer::enter(GstBuffer *buffer)
{
    entered.fetch_add(1, std::memory_order_relaxed);
    const auto key = keyOf(buffer);
    if (!key)
        return;
    const gint64 now = g_get_monotonic_time();
    std::lock_guard lock(m_mutex);
    m_slots[slotOf(*key)] = Slot{*key, now};
}

void DwellTimer::leave(GstBuffer *buffer)
{
    const auto key = keyOf(buffer);
    if (!key)
        return;
    gint64 since = -1;
    {
        std::lock_guard lock(m_mutex);
        Slot &slot = m_slots[slotOf(*key)];
        if (slot.key == *key)
            since = std::exchange(slot.sinceUs, -1);
    }
    // Unmatched: entered before the probes came, or a buffer the element made itself.
    if (since < 0)
        return;
    totalUs.fetch_add(quint64(std::max<gint64>(0, g_get_monotonic_time() - since)), std::memory_order_relaxed);
    timed.fetch_add(1, std::memory_order_relaxed);
}

} // namespace kestrove::gst
