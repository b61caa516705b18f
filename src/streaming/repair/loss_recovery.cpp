#include "streaming/repair/loss_recovery.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace kestrove::gst {

unsigned jitterLatencyMs(std::optional<double> roundTripMs, double jitterMs, unsigned fallbackMs)
{
    if (!roundTripMs || *roundTripMs <= 0)
        return fallbackMs;
    // A request goes out about one jitter margin after the gap is seen; its answer takes a round
    // trip plus jitter, and the jitter buffer asks again after the same time. Three attempts: at
    // a few percent of loss each way, one in a few hundred packets needs the third.
    const double perAttempt = *roundTripMs + 2 * std::max(0.0, jitterMs);
    const double wait = 3 * perAttempt + 2 * std::max(0.0, jitterMs) + 30;
    return unsigned(std::clamp(std::lround(wait), long(fallbackMs), 1000L));
}

void RepairTimes::requested(quint16 seqnum, qint64 nowUs)
{
    std::lock_guard lock(m_mutex);
    // Requests that were never answered go after two seconds: a sequence number comes round
    // again only after 65,536 packets, and the map stays small.
    std::erase_if(m_asked, [nowUs](const auto &entry) { return nowUs - entry.second > 2000000; });
    m_asked.try_emplace(seqnum, nowUs);
}

void RepairTimes::retransmissionArrived(quint16 seqnum, qint64 nowUs)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_asked.find(seqnum);
    if (it == m_asked.end())
        return;
    m_samples.push_back(nowUs - it->second);
    m_asked.erase(it);
    if (m_samples.size() > size_t(kept))
        m_samples.erase(m_samples.begin());
}

std::optional<qint64> RepairTimes::roundTripUs() const
{
    std::lock_guard lock(m_mutex);
    if (m_samples.size() < size_t(needed))
        return std::nullopt;
    std::vector<qint64> sorted = m_samples;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
}

std::optional<unsigned> JitterWait::update(qint64 nowMs, std::optional<double> roundTripMs, double jitterMs,
    quint64 lateTotal, unsigned currentMs)
{
    // A new jitter buffer counts from nought again.
    const bool late = m_late && lateTotal > *m_late;
    m_late = lateTotal;
    if (late) {
        m_raisedMs = std::min(1000u, std::max(m_raisedMs, currentMs) * 5 / 4);
        m_lastLateMs = nowMs;
    } else if (m_raisedMs && nowMs - m_lastLateMs >= raiseLastsMs) {
        m_raisedMs = 0;
    }
    const unsigned wanted = std::max(jitterLatencyMs(roundTripMs, jitterMs, m_fallbackMs), m_raisedMs);
    // Small changes are not worth the latency message each one posts, unless repairs came late.
    if ((late && wanted > currentMs) || wanted > currentMs + currentMs / 10 || wanted + wanted / 10 < currentMs)
        return wanted;
    return std::nullopt;
}

qint64 KeyframeRequests::holdUs(qint64 roundTripUs)
{
    // A keyframe is several times larger than other frames: its last packet comes well after
    // the round trip that asked for it.
    return std::max<qint64>(2 * roundTripUs + 100000, 250000);
}

bool KeyframeRequests::tryRequest(qint64 nowUs, qint64 roundTripUs, qint64 lastPacketUs)
{
    std::lock_guard lock(m_mutex);
    m_waiting = true;
    const bool outstanding = m_lastRequestUs >= 0 && !m_answered;
    if (outstanding) {
        const bool expired = nowUs - m_lastRequestUs >= holdUs(roundTripUs);
        // Packets flow again after a request that went out while none came: it may be lost.
        const bool resumed = m_sentInSilence && lastPacketUs > m_lastRequestUs;
        if (!expired && !resumed) {
            held.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    m_lastRequestUs = nowUs;
    m_answered = false;
    m_sentInSilence = nowUs - lastPacketUs > 100000;
    sent.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void KeyframeRequests::keyframeArrived()
{
    keyframes.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(m_mutex);
    m_answered = true;
    m_waiting = false;
}
void KeyframeRequests::frameArrived()
{
    std::lock_guard lock(m_mutex);
    m_waiting = false;
}
bool KeyframeRequests::retryDue(qint64 nowUs, qint64 roundTripUs, qint64 waitUs)
{
    std::lock_guard lock(m_mutex);
    return m_waiting && !m_answered && m_lastRequestUs >= 0 && nowUs - m_lastRequestUs >= holdUs(roundTripUs) + waitUs;
}

qint64 FramePacer::showAtUs(qint64 nowUs, qint64 ptsUs)
{
    qint64 at = nowUs;
    const qint64 spacing = ptsUs - m_lastPtsUs;
    // A frame out of order, or after a gap (a freeze, a new keyframe), is not paced.
    if (m_lastShowUs >= 0 && spacing > 0 && spacing <= 200000) {
        const qint64 due = m_lastShowUs + spacing * 2 / 3;
        if (due > nowUs && due - nowUs <= m_maxExtraUs) {
            at = due;
            held.fetch_add(1, std::memory_order_relaxed);
        }
    }
    m_lastShowUs = at;
    m_lastPtsUs = ptsUs;
    return at;
}

namespace {
struct Section {
    qsizetype mLine = -1; // index of the m= line
    qsizetype end = 0;    // one past the last line of the section
};
} // namespace

QString withRetransmissionForEveryCodec(const QString &sdp)
{
    const QString eol = sdp.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = sdp.split(eol);
    const bool trailing = !lines.isEmpty() && lines.last().isEmpty();
    if (trailing)
        lines.removeLast();

    QList<Section> video;
    // Bundled sections share one transport: a payload type is free only if no section uses it.
    QSet<int> used;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QLatin1String("m=")))
            continue;
        const QStringList formats = lines[i].split(QLatin1Char(' '));
        for (qsizetype f = 3; f < formats.size(); ++f)
            used.insert(formats[f].toInt());
        if (!video.isEmpty() && video.last().end == 0)
            video.last().end = i;
        if (lines[i].startsWith(QLatin1String("m=video ")))
            video.append(Section{i, 0});
    }
    if (!video.isEmpty() && video.last().end == 0)
        video.last().end = lines.size();

    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+) ([^/]+)/(\\d+)"));
    static const QRegularExpression apt(QStringLiteral("^a=fmtp:\\d+ .*\\bapt=(\\d+)"));
    // Later sections first, so that the indices of earlier ones stay valid.
    for (auto it = video.rbegin(); it != video.rend(); ++it) {
        QStringList mLine = lines[it->mLine].split(QLatin1Char(' '));
        if (mLine.size() < 4)
            continue;
        QList<std::pair<int, QString>> codecs; // payload type, clock rate
        QSet<int> repaired;
        for (qsizetype i = it->mLine + 1; i < it->end; ++i) {
            if (const auto m = rtpmap.match(lines[i]); m.hasMatch()) {
                const QString name = m.captured(2).toLower();
                if (name != u"rtx" && name != u"red" && name != u"ulpfec" && name != u"flexfec-03")
                    codecs.append({m.captured(1).toInt(), m.captured(3)});
            } else if (const auto a = apt.match(lines[i]); a.hasMatch()) {
                repaired.insert(a.captured(1).toInt());
            }
        }
        QStringList added;
        int next = 96;
        for (const auto &[pt, clockRate] : codecs) {
            if (repaired.contains(pt))
                continue;
            while (next <= 127 && used.contains(next))
                ++next;
            if (next > 127)
                break;
            used.insert(next);
            mLine.append(QString::number(next));
            added << QStringLiteral("a=rtpmap:%1 rtx/%2").arg(next).arg(clockRate)
                  << QStringLiteral("a=fmtp:%1 apt=%2").arg(next).arg(pt);
        }
        if (added.isEmpty())
            continue;
        lines[it->mLine] = mLine.join(QLatin1Char(' '));
        // After the section's last rtpmap/rtcp-fb/fmtp line, where readers expect formats.
        qsizetype at = it->end;
        for (qsizetype i = it->end - 1; i > it->mLine; --i) {
            if (lines[i].startsWith(QLatin1String("a=rtpmap:")) || lines[i].startsWith(QLatin1String("a=fmtp:"))
                || lines[i].startsWith(QLatin1String("a=rtcp-fb:"))) {
                at = i + 1;
                break;
            }
        }
        for (qsizetype k = 0; k < added.size(); ++k)
            lines.insert(at + k, added[k]);
    }
    QString out = lines.join(eol);
    if (trailing)
        out += eol;
    return out;
}

QString withOneRedAndUlpfec(const QString &sdp)
{
    const QString eol = sdp.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = sdp.split(eol);
    QList<Section> video;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QLatin1String("m=")))
            continue;
        if (!video.isEmpty() && video.last().end == 0)
            video.last().end = i;
        if (lines[i].startsWith(QLatin1String("m=video ")))
            video.append(Section{i, 0});
    }
    if (!video.isEmpty() && video.last().end == 0)
        video.last().end = lines.size();

    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+) ([^/]+)/"));
    static const QRegularExpression apt(QStringLiteral("^a=fmtp:(\\d+) .*\\bapt=(\\d+)"));
    static const QRegularExpression format(QStringLiteral("^a=(?:rtpmap|fmtp|rtcp-fb):(\\d+) "));
    for (auto it = video.rbegin(); it != video.rend(); ++it) {
        int red = -1;
        int ulpfec = -1;
        QSet<int> dropped;
        for (qsizetype i = it->mLine + 1; i < it->end; ++i) {
            const auto m = rtpmap.match(lines[i]);
            if (!m.hasMatch())
                continue;
            const QString name = m.captured(2).toLower();
            int *first = name == u"red" ? &red : name == u"ulpfec" ? &ulpfec : nullptr;
            if (first && *first < 0)
                *first = m.captured(1).toInt();
            else if (first)
                dropped.insert(m.captured(1).toInt());
        }
        if (dropped.isEmpty())
            continue;
        for (qsizetype i = it->mLine + 1; i < it->end; ++i)
            if (const auto a = apt.match(lines[i]); a.hasMatch() && dropped.contains(a.captured(2).toInt()))
                dropped.insert(a.captured(1).toInt());
        for (qsizetype i = it->end - 1; i > it->mLine; --i)
            if (const auto f = format.match(lines[i]); f.hasMatch() && dropped.contains(f.captured(1).toInt()))
                lines.removeAt(i);
        QStringList mLine = lines[it->mLine].split(QLatin1Char(' '));
        for (qsizetype f = mLine.size() - 1; f >= 3; --f)
            if (dropped.contains(mLine[f].toInt()))
                mLine.removeAt(f);
        lines[it->mLine] = mLine.join(QLatin1Char(' '));
    }
    return lines.join(eol);
}

} // namespace kestrove::gst
