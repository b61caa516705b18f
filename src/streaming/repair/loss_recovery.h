#pragma once

// How the receive side rides out packet loss: how long the jitter buffer waits for a
// retransmission, when a keyframe is asked for, and what the offer lists so that every codec
// can be repaired. Plain rules without GStreamer, so that they are tested on their own.

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrove::gst {

// The jitter buffer's wait for a missing packet, in ms: long enough for a retransmission to be
// asked for and to arrive three times over the measured round trip and jitter, so that a lost
// request or retransmission is still repaired. In-order packets never wait, so a clean link keeps its
// latency whatever this is. Without a measured round trip, `fallbackMs`.
unsigned jitterLatencyMs(std::optional<double> roundTripMs, double jitterMs, unsigned fallbackMs);

// How long repairs take, from the jitter buffer's first request for a packet to its
// retransmission's arrival: the median of the recent ones. The jitter buffer's own figure times
// a retransmission from its last request only, and drops any that answered an earlier one; once
// it starts too short (a sender's padding that repeats a missing packet just after the request),
// its repeated requests come before the answers and it never learns the real figure.
class RepairTimes {
public:
    // Thread-safe: requests and arrivals come from different streaming threads.
    void requested(quint16 seqnum, qint64 nowUs);
    void retransmissionArrived(quint16 seqnum, qint64 nowUs);
    // Nothing until enough repairs were timed.
    std::optional<qint64> roundTripUs() const;

    static constexpr int kept = 31;
    static constexpr int needed = 3;

private:
    mutable std::mutex m_mutex;
    std::map<quint16, qint64> m_asked;
    std::vector<qint64> m_samples; // the last `kept`, oldest first
};

// The jitter buffer's wait as the link's figures and its repairs call for, asked about once a
// second. The round trip is measured from retransmissions, and a sender that repeats packets on
// its own (padding made of old packets, say) makes it look shorter than it is: repairs that
// still come too late raise the wait by a quarter each time, and that raise wears off only after
// half a minute without one.
class JitterWait {
public:
    explicit JitterWait(unsigned fallbackMs) : m_fallbackMs(fallbackMs) { }
    // `lateTotal` is the jitter buffer's count of packets that came after their wait was over.
    // What the wait, now `currentMs`, should be set to, or nothing when the change would be small.
    std::optional<unsigned> update(qint64 nowMs, std::optional<double> roundTripMs, double jitterMs,
        quint64 lateTotal, unsigned currentMs);

    static constexpr qint64 raiseLastsMs = 30000;

private:
    unsigned m_fallbackMs;
    unsigned m_raisedMs = 0;
    qint64 m_lastLateMs = 0;
    std::optional<quint64> m_late;
};

// Keyframe requests as a receiver should make them: the depayloader asks for one after every
// gap and (VP8's) after every frame it drops while it waits, which would make a storm of
// keyframes. One request stands until a keyframe comes or its answer had time to arrive; a
// request made while no packet was arriving (an outage) may have been lost, so it does not
// hold back the next one once packets come again. Some depayloaders (H.264) ask only once while they wait: a request
// that was held back, lost on the way, or answered by a keyframe that was itself lost would
// leave the picture frozen, so an unanswered request is made again (`retryDue`).
class KeyframeRequests {
public:
    // Whether a request may go out now; if so it is counted as sent at `nowUs`.
    bool tryRequest(qint64 nowUs, qint64 roundTripUs, qint64 lastPacketUs);
    void keyframeArrived();
    // A frame other than a keyframe came out: the depayloader no longer waits.
    void frameArrived();
    // Whether the picture still waits for the keyframe asked for, long after its answer was due:
    // the hold, plus the jitter buffer's wait (`waitUs`) for a repaired packet of the keyframe.
    bool retryDue(qint64 nowUs, qint64 roundTripUs, qint64 waitUs);

    // How long an unanswered request holds back the next one.
    static qint64 holdUs(qint64 roundTripUs);

    std::atomic<quint64> sent{0};
    std::atomic<quint64> held{0};
    std::atomic<quint64> keyframes{0};

private:
    std::mutex m_mutex;
    qint64 m_lastRequestUs = -1;
    bool m_answered = true;
    bool m_waiting = false;
    bool m_sentInSilence = false;
};

// When to show a decoded frame. After a repaired packet the jitter buffer releases the frame
// that waited for it together with the frames behind it; shown as they come, all but the last
// are drawn over before the screen shows them. Frames are spread out by their timestamps at
// two thirds of their spacing, so that the delay this adds drains within a few frames, and
// never more than `maxExtraUs` after they came. Frames that come at their own pace go at once.
class FramePacer {
public:
    explicit FramePacer(qint64 maxExtraUs = 80000) : m_maxExtraUs(maxExtraUs) {}
    // The time, never before `nowUs`, to show the frame of timestamp `ptsUs` that came at `nowUs`.
    qint64 showAtUs(qint64 nowUs, qint64 ptsUs);

    std::atomic<quint64> held{0};

private:
    qint64 m_maxExtraUs;
    qint64 m_lastShowUs = -1;
    qint64 m_lastPtsUs = -1;
};

// The offer with a retransmission format (rtx, apt=the codec's payload type) for every video
// codec that webrtcbin left without one (it gives one to the first codec only). Payload types
// are taken from those of 96-127 that no section uses (bundled sections share a transport);
// without one free, nothing is added.
QString withRetransmissionForEveryCodec(const QString &sdp);

// The offer with one RED and one ULPFEC format per video section, the first of each, and
// without the rtx formats of the others. GStreamer from 1.24 offers a pair per codec, and its
// answerer (1.26) then keeps an rtx format for the last RED only while it sends the first:
// nothing protected by FEC could be resent. One pair serves every codec.
QString withOneRedAndUlpfec(const QString &sdp);

} // namespace kestrove::gst
