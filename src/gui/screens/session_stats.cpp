/*
 * Turns the counters of a running session into the figures of the statistics overlay. Each poll
 * awaits the network statistics of the peer connection, reads the renderer's frame counters, and
 * puts both into a Sample. Rates and averages come from comparing it with the previous one in
 * m_last, other figures are taken over directly, and changed() then tells readers, for whom
 * lines() formats the result. A new session or a switch of active raises m_generation and drops
 * m_last, so a poll that was waiting meanwhile publishes nothing.
 */
#include "gui/screens/session_stats.h"

#include "gui/video/video_view.h"

#include <cmath>
#include <limits>

using namespace kestrove;

namespace {
// NaN passes through arithmetic, so an unknown rate stays unknown when it is scaled, as the
// bitrate is in poll().
constexpr double unknown = std::numeric_limits<double>::quiet_NaN();

QString grouped(qint64 value)
{
    QString digits = QString::number(std::abs(value));
    // Works from the right so that the positions still to come stay valid: 1234567 becomes "1234
    // 567", then "1 234 567". The sign is added afterwards, or -123 would be grouped as "- 123".
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(' '));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

QString figure(double value, const QString &unit = {})
{
    if (std::isnan(value))
        return QStringLiteral("—");
    // Small values keep one decimal and larger ones are rounded and grouped: 4.2 gives "4.2",
    // 1234.4 gives "1 234".
    const QString number = std::abs(value) < 10 ? QString::number(value, 'f', 1) : grouped(qRound64(value));
    return unit.isEmpty() ? number : number + QLatin1Char(' ') + unit;
}

QString count(double value)
{
    return std::isnan(value) ? QStringLiteral("—") : grouped(qRound64(value));
}
} // namespace

SessionStats::SessionStats(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_elapsed.start();
    clear();
}

// The connection and renderer may outlive this object and would otherwise go on measuring in
// detail for nobody.
SessionStats::~SessionStats() { stopDetailed(); }

void SessionStats::setSession(ViewerSession *session)
{
    if (m_session == session)
        return;
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    stopDetailed();
    m_session = session;
    // A poll still waiting on the old session compares this number when it resumes, and returns
    // without publishing.
    ++m_generation;
    m_last.reset();
    clear();
    if (session) {
        // QPointers are already null when destroyed is emitted, so readers of sessionChanged see
        // no session. m_active keeps its value, and the next setSession can resume polling by it.
        connect(session, &QObject::destroyed, this, [this] {
            m_timer.stop();
            ++m_generation;
            m_last.reset();
            clear();
            emit sessionChanged();
        });
    }
    // The timer may have been stopped when an earlier session ended, so it is started again here.
    // With a null session poll() stops it at once.
    if (m_active) {
        m_timer.start();
        poll();
    }
    emit sessionChanged();
}

void SessionStats::setView(QObject *view)
{
    if (m_view == view)
        return;
    m_view = view;
    m_last.reset(); // the shown count restarts
    emit viewChanged();
}

void SessionStats::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    // Raised in both directions, so a poll begun before switching off cannot publish after a quick
    // switch back on.
    ++m_generation;
    m_last.reset();
    if (active) {
        m_timer.start();
        poll();
    } else {
        m_timer.stop();
        stopDetailed();
        clear();
    }
    emit activeChanged();
}

void SessionStats::followDetailed()
{
    PeerConnection *connection = m_session ? m_session->peerConnection() : nullptr;
    VideoRenderer *renderer = m_session ? m_session->renderer() : nullptr;
    // Called on each poll because the session's connection and renderer can change while it runs.
    // The stored pointers show what was switched on, so the flags are touched only on a change,
    // and the old object is switched off first if it still exists.
    if (m_detailedConnection != connection) {
        if (m_detailedConnection)
            m_detailedConnection->setDetailedStats(false);
        m_detailedConnection = connection;
        if (connection)
            connection->setDetailedStats(true);
    }
    if (m_detailedRenderer != renderer) {
        if (m_detailedRenderer)
            m_detailedRenderer->setDetailedStats(false);
        m_detailedRenderer = renderer;
        if (renderer)
            renderer->setDetailedStats(true);
    }
}

void SessionStats::stopDetailed()
{
    if (m_detailedConnection)
        m_detailedConnection->setDetailedStats(false);
    if (m_detailedRenderer)
        m_detailedRenderer->setDetailedStats(false);
    m_detailedConnection.clear();
    m_detailedRenderer.clear();
}

quint64 SessionStats::shownCount(const VideoFrameStats &frames) const
{
    if (const auto *view = qobject_cast<const VideoView *>(m_view.data()))
        return view->framesPresented();
    return frames.delivered;
}

QCoro::Task<> SessionStats::poll()
{
    ViewerSession *session = m_session;
    if (!m_active)
        co_return;
    // Only the timer and the detailed measuring stop here; the figures last published stay in
    // place.
    if (!session || session->disposed()) {
        // The session ended: nothing more to measure.
        m_timer.stop();
        stopDetailed();
        co_return;
    }
    // m_inFlight is a QPointer, so a connection destroyed during the wait does not block later
    // polls.
    if (m_inFlight)
        co_return; // the previous poll still waits for the stack
    followDetailed();

    std::optional<InboundVideoStats> network;
    PeerConnection *connection = session->peerConnection();
    if (connection && connection->connectionState() != PeerConnectionState::Closed) {
        // Past the co_await this object, the session and the connection may all be gone. The code
        // below therefore checks self first and then goes through m_session, not the local session
        // pointer.
        QPointer<SessionStats> self(this);
        const quint64 generation = m_generation;
        m_inFlight = connection;
        try {
            network = co_await connection->getStats();
        } catch (const std::exception &) {
            // Closed or gone meanwhile: this poll has no network figures.
        }
        if (!self)
            co_return;
        // If the awaited connection died, a later poll may have put its own connection here, and
        // that mark must stay.
        if (m_inFlight == connection)
            m_inFlight.clear();
        if (generation != m_generation || !m_session)
            co_return;
        connection = m_session->peerConnection();
    }

    VideoRenderer *renderer = m_session->renderer();
    const VideoFrameStats frames = renderer ? renderer->frameStats() : VideoFrameStats{};
    Sample now;
    now.atMs = m_clock ? m_clock() : m_elapsed.elapsed();
    now.received = frames.received;
    now.decoded = frames.decoded;
    now.shown = shownCount(frames);
    now.decodeTimed = frames.decodeTimed;
    now.decodeTimeUs = frames.decodeTimeUs;
    // Kept as an identity to compare with the next sample; it is not dereferenced.
    now.connection = connection;
    now.renderer = renderer;
    if (network) {
        now.bytes = network->bytesReceived;
        now.jitterBufferCount = network->jitterBufferEmittedCount;
        now.jitterBufferSeconds = network->jitterBufferDelaySeconds;
    }

    const bool video = network && network->hasVideo;
    m_codec = video ? network->codec : QString();
    m_resolution = renderer ? renderer->frameSize().toSize() : QSize();
    const auto ms = [](const std::optional<double> &seconds) { return seconds ? *seconds * 1000 : unknown; };
    m_roundTripMs = video ? ms(network->roundTripSeconds) : unknown;
    m_jitterMs = video ? ms(network->jitterSeconds) : unknown;
    m_packetsLost = video ? double(network->packetsLost) : unknown;
    m_captureToScreenMs = network ? ms(network->captureToScreenSeconds) : unknown;
    m_repair = video ? network : std::nullopt;

    // Everything derived from two samples starts as unknown, so a figure that fails its condition
    // below does not keep the value of an earlier poll.
    m_receivedFps = m_decodedFps = m_shownFps = m_bitrateKbps = m_jitterBufferMs = m_decodeMs = unknown;
    // The new sample becomes the baseline even when the comparison below is refused, so the next
    // poll has something to compare with after a change of connection or renderer.
    const std::optional<Sample> last = std::exchange(m_last, now);
    if (last && last->connection == now.connection && last->renderer == now.renderer && now.atMs > last->atMs) {
        const double seconds = double(now.atMs - last->atMs) / 1000;
        // A counter that went back belongs to something new; one never started is not measured.
        const auto perSecond = [seconds](quint64 before, quint64 after) {
            return after >= before && after > 0 ? double(after - before) / seconds : unknown;
        };
        // From 300 to 345 frames in 1500 ms gives 30 per second. A counter that stands still at
        // 300 gives 0, while one still at 0 gives unknown.
        m_receivedFps = perSecond(last->received, now.received);
        m_decodedFps = perSecond(last->decoded, now.decoded);
        m_shownFps = perSecond(last->shown, now.shown);
        // Bytes per second become kilobits per second: 250000 more bytes in 2 s are 125000 per
        // second, thus 1000 kbit/s.
        if (video)
            m_bitrateKbps = perSecond(last->bytes, now.bytes) * 8 / 1000;
        // Averages only the frames timed since the last poll: 120000 µs over 30 frames is 4 ms
        // each. The test rules out a division by zero and the wrap-around of an unsigned
        // difference when the counter restarted.
        if (now.decodeTimed > last->decodeTimed)
            m_decodeMs = double(now.decodeTimeUs - last->decodeTimeUs) / double(now.decodeTimed - last->decodeTimed) / 1000;
        if (now.jitterBufferCount > last->jitterBufferCount)
            m_jitterBufferMs = (now.jitterBufferSeconds - last->jitterBufferSeconds)
                / double(now.jitterBufferCount - last->jitterBufferCount) * 1000;
    }
    emit changed();
}

// Makes every figure unknown and announces it, so the overlay shows dashes instead of values from
// a session or period that is over.
void SessionStats::clear()
{
    m_codec.clear();
    m_resolution = {};
    m_receivedFps = m_decodedFps = m_shownFps = m_bitrateKbps = m_roundTripMs = m_packetsLost = m_jitterMs
        = m_jitterBufferMs = m_decodeMs = m_captureToScreenMs = unknown;
    m_repair.reset();
    emit changed();
}

QStringList SessionStats::lines() const
{
    const QString codec = m_codec == u"H264" ? QStringLiteral("H.264") : m_codec;
    QList<std::pair<QString, QString>> rows{
        {QStringLiteral("Codec"), codec.isEmpty() ? QStringLiteral("—") : codec},
        {QStringLiteral("Resolution"),
            m_resolution.isEmpty() ? QStringLiteral("—")
                                   : QStringLiteral("%1×%2").arg(m_resolution.width()).arg(m_resolution.height())},
        {QStringLiteral("Frames"),
            QStringLiteral("%1 received · %2 decoded · %3 shown /s")
                .arg(count(m_receivedFps), count(m_decodedFps), count(m_shownFps))},
        {QStringLiteral("Bitrate"), std::isnan(m_bitrateKbps) ? QStringLiteral("—") : count(m_bitrateKbps) + QStringLiteral(" kbit/s")},
        {QStringLiteral("Round trip"), figure(m_roundTripMs, QStringLiteral("ms"))},
        {QStringLiteral("Packets lost"), count(m_packetsLost)},
        {QStringLiteral("Jitter"), figure(m_jitterMs, QStringLiteral("ms"))},
        {QStringLiteral("Jitter buffer"), figure(m_jitterBufferMs, QStringLiteral("ms"))},
        {QStringLiteral("Decode"), figure(m_decodeMs, QStringLiteral("ms/frame"))},
        {QStringLiteral("Capture → screen"), figure(m_captureToScreenMs, QStringLiteral("ms"))},
    };
    // Loss repair: what was asked for again and what came of it, the keyframes, how long the
    // jitter buffer waits for a repair, and the frames held back to be shown in their turn.
    const auto repair = [this](auto field) { return m_repair ? count(double((*m_repair).*field)) : QStringLiteral("—"); };
    using S = kestrove::InboundVideoStats;
    rows.append({
        {QStringLiteral("Repairs"),
            QStringLiteral("%1 asked · %2 in time · %3 late · %4 given up")
                .arg(repair(&S::retransmissionsRequested), repair(&S::retransmissionsInTime), repair(&S::packetsTooLate),
                    repair(&S::packetsGivenUp))},
        {QStringLiteral("Requests"),
            QStringLiteral("%1 NACK · %2 PLI · %3 FIR").arg(repair(&S::nacksSent), repair(&S::plisSent), repair(&S::firsSent))},
        {QStringLiteral("Keyframes"), repair(&S::keyframesReceived)},
        {QStringLiteral("Repair wait"),
            m_repair && m_repair->jitterBufferLatencyMs ? count(m_repair->jitterBufferLatencyMs) + QStringLiteral(" ms")
                                                        : QStringLiteral("—")},
        {QStringLiteral("Frames paced"), repair(&S::framesPaced)},
    });
    // Measured after all rows are in, so the values line up in one column. The widest label,
    // "Capture → screen", has 16 characters, so each label is padded to 18.
    qsizetype width = 0;
    for (const auto &row : rows)
        width = std::max(width, row.first.size());
    QStringList out;
    for (const auto &row : rows)
        out << row.first.leftJustified(width + 2) + row.second;
    return out;
}
