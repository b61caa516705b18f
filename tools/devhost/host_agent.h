#pragma once

// The host agent: registered with the signaling relay, one ViewerPeer per viewer id, access
// negotiation on each viewer's "control" channel and input on its "input" channel, all
// applied to one shared synthetic desktop.

#include "desktop.h"
#include "event_log.h"
#include "host_options.h"
#include "scene_loop.h"
#include "viewer_peer.h"

#include <QElapsedTimer>
#include <QHash>
#include <map>
#include <QObject>
#include <QTimer>
#include <QWebSocket>
#include <memory>
#include <nlohmann/json.hpp>

class QSocketNotifier;

class HostAgent : public QObject {
    Q_OBJECT
public:
    explicit HostAgent(HostOptions options, QObject *parent = nullptr);
    ~HostAgent() override;

    // Opens the log and the signaling connection; false with `error` when it cannot start.
    bool start(QString *error);
    // Ends every viewer's pipeline and the signaling connection.
    void shutdown();

signals:
    void registered();
    void fatal(const QString &why);

private:
    struct Viewer {
        std::unique_ptr<ViewerPeer> peer;
        QString mode;         // from "hello"
        bool admitted = false; // may see the desktop
        bool control = false;  // may drive it
        std::unique_ptr<QTimer> approval;
        bool asking = false;
        int loopNext = -1; // the loop's next frame to send; -1: waiting for its keyframe
    };
    struct EarlyCandidate {
        QString candidate;
        std::optional<QString> sdpMid;
        std::optional<int> sdpMLineIndex;
    };
    using Json = nlohmann::ordered_json;

    void onSignalingText(const QString &text);
    void onOffer(const QString &from, const QByteArray &sdp);
    void onRemoteCandidate(const QString &from, const EarlyCandidate &c);
    void endViewer(const QString &viewerId);
    void onControl(const QString &viewerId, const QByteArray &text);
    void onInput(const QString &viewerId, const QByteArray &text);
    void onAuth(const QString &viewerId, const Json &message);
    void decideApproval(const QString &viewerId, bool allow);
    void askNext();
    void onTerminalLine();
    void sendControl(const QString &viewerId, const Json &message);
    void sendSignal(const Json &message);
    void onFrameTick();
    void sendLoop();
    void logStats();
    Viewer *viewer(const QString &viewerId, const ViewerPeer *peer = nullptr);

    HostOptions m_options;
    EventLog m_log;
    Desktop m_desktop;
    QWebSocket m_socket;
    bool m_registered = false;
    bool m_shuttingDown = false;
    QString m_lastError;
    std::map<QString, Viewer> m_viewers;
    QHash<QString, QList<EarlyCandidate>> m_earlyCandidates;
    QTimer m_frameTimer;
    std::unique_ptr<SceneLoop> m_loop;
    std::unique_ptr<SceneLoop> m_lockLoop; // the lock frame, encoded alone
    QTimer m_statsTimer;
    QElapsedTimer m_clock;
    QStringList m_askQueue;
    QSocketNotifier *m_terminal = nullptr;
    QByteArray m_terminalBuffer;
    bool m_terminalClosed = false;
};
