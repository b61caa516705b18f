#pragma once

#include <gst/gst.h>
#include <QtGlobal>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

namespace kestrove::gst {

// Times how long buffers stay inside an element, between its sink and source pads, matched
// by a key (an RTP sequence number, a timestamp). The pads' streaming threads call it.
class DwellTimer {
public:
    enum class Key { RtpSequence, Timestamp };
    explicit DwellTimer(Key key) : m_key(key) {}
    void enter(GstBuffer *buffer);
    void leave(GstBuffer *buffer);
    Key key() const { return m_key; }

    std::atomic<quint64> entered{0};
    std::atomic<quint64> timed{0};
    std::atomic<quint64> totalUs{0};

private:
    struct Slot {
        quint64 key = 0;
        gint64 sinceUs = -1;
    };
    std::optional<quint64> keyOf(GstBuffer *buffer) const;
    size_t slotOf(quint64 key) const;
    const Key m_key;
    std::mutex m_mutex;
    // Enough for the packets of a frame that waits for a retransmission.
    std::array<Slot, 512> m_slots{};
};

} // namespace kestrove::gst
