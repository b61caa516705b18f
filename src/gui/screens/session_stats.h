#pragma once

#include "session/viewer_session.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqml.h>
#include <functional>
#include <optional>

// The figures of the statistics overlay for a running session, refreshed once a second while
// active. Inactive, it costs nothing: no timer runs and the stack measures nothing extra.
//
// Rates and averages come from the change of the counters between two polls, so they are
// known from the second poll on. A figure not known (yet, or at all) is NaN, and "—" in
// `lines`.
class SessionStats : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kestrove::ViewerSession *session READ session WRITE setSession NOTIFY sessionChanged)
    // The VideoView showing the session: its presented frames are the "shown" rate. Without
    // one, the frames the renderer handed to any view are counted instead.
    Q_PROPERTY(QObject *view READ view WRITE setView NOTIFY viewChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

    Q_PROPERTY(QString codec READ codec NOTIFY changed)
    Q_PROPERTY(QSize resolution READ resolution NOTIFY changed)
    Q_PROPERTY(double receivedFps READ receivedFps NOTIFY changed)
    Q_PROPERTY(double decodedFps READ decodedFps NOTIFY changed)
    Q_PROPERTY(double shownFps READ shownFps NOTIFY changed)
    Q_PROPERTY(double bitrateKbps READ bitrateKbps NOTIFY changed)
    Q_PROPERTY(double roundTripMs READ roundTripMs NOTIFY changed)
    Q_PROPERTY(double packetsLost READ packetsLost NOTIFY changed)
    Q_PROPERTY(double jitterMs READ jitterMs NOTIFY changed)
    Q_PROPERTY(double jitterBufferMs READ jitterBufferMs NOTIFY changed)
    Q_PROPERTY(double decodeMs READ decodeMs NOTIFY changed)
    Q_PROPERTY(double captureToScreenMs READ captureToScreenMs NOTIFY changed)
    // One "Label   value" line per figure, labels padded to one width for a monospace font.
    Q_PROPERTY(QStringList lines READ lines NOTIFY changed)

public:
    explicit SessionStats(QObject *parent = nullptr);
    ~SessionStats() override;

    kestrove::ViewerSession *session() const { return m_session; }
    void setSession(kestrove::ViewerSession *session);
    QObject *view() const { return m_view; }
    void setView(QObject *view);
    bool active() const { return m_active; }
    void setActive(bool active);

    QString codec() const { return m_codec; }
    QSize resolution() const { return m_resolution; }
    double receivedFps() const { return m_receivedFps; }
    double decodedFps() const { return m_decodedFps; }
    double shownFps() const { return m_shownFps; }
    double bitrateKbps() const { return m_bitrateKbps; }
    double roundTripMs() const { return m_roundTripMs; }
    double packetsLost() const { return m_packetsLost; }
    double jitterMs() const { return m_jitterMs; }
    double jitterBufferMs() const { return m_jitterBufferMs; }
    double decodeMs() const { return m_decodeMs; }
    double captureToScreenMs() const { return m_captureToScreenMs; }
    QStringList lines() const;

    // One poll now; the timer calls it every `intervalMs`. Tests drive it and the clock.
    QCoro::Task<> poll();
    void setIntervalMs(int ms) { m_timer.setInterval(ms); }
    bool polling() const { return m_timer.isActive(); }
    void setClock(std::function<qint64()> msNow) { m_clock = std::move(msNow); }

signals:
    void sessionChanged();
    void viewChanged();
    void activeChanged();
    // After each poll, and when the figures are cleared.
    void changed();

private:
    struct Sample {
        qint64 atMs = 0;
        quint64 received = 0;
        quint64 decoded = 0;
        quint64 shown = 0;
        quint64 decodeTimed = 0;
        quint64 decodeTimeUs = 0;
        quint64 bytes = 0;
        quint64 jitterBufferCount = 0;
        double jitterBufferSeconds = 0;
        // What the counters belong to: they restart with a new connection or renderer.
        const QObject *connection = nullptr;
        const QObject *renderer = nullptr;
    };

    void update();
    void clear();
    // Detailed measuring on for the session's current connection and renderer while active,
    // and off everywhere else.
    void followDetailed();
    void stopDetailed();
    quint64 shownCount(const kestrove::VideoFrameStats &frames) const;

    QPointer<kestrove::ViewerSession> m_session;
    QPointer<QObject> m_view;
    bool m_active = false;
    QTimer m_timer;
    std::function<qint64()> m_clock;
    QElapsedTimer m_elapsed;
    QPointer<kestrove::PeerConnection> m_detailedConnection;
    QPointer<kestrove::VideoRenderer> m_detailedRenderer;
    QPointer<kestrove::PeerConnection> m_inFlight; // the connection a poll waits for
    quint64 m_generation = 0;
    std::optional<Sample> m_last;

    QString m_codec;
    QSize m_resolution;
    double m_receivedFps;
    double m_decodedFps;
    double m_shownFps;
    double m_bitrateKbps;
    double m_roundTripMs;
    double m_packetsLost;
    double m_jitterMs;
    double m_jitterBufferMs;
    double m_decodeMs;
    double m_captureToScreenMs;
    // Loss repair's counters since the connection started; none without video.
    std::optional<kestrove::InboundVideoStats> m_repair;
};
