#pragma once

// The dev service's WSS signaling relay: viewers register with a connect token that the API
// issued, hosts with their secret; offers and ICE go from a viewer to the host its token was
// issued for, answers and ICE from that host back to that viewer only.

#include <QHash>
#include <QObject>
#include <QString>
#include <QWebSocketServer>

class DevState;
class QSslCertificate;
class QSslKey;
class QWebSocket;

class SignalingRelay : public QObject {
    Q_OBJECT
public:
    SignalingRelay(DevState &state, const QSslCertificate &cert, const QSslKey &key, QObject *parent = nullptr);
    // Listens on 127.0.0.1; returns the port, or 0 on failure.
    quint16 listen(quint16 port);
    // Closes every viewer's socket as a restarting server or an idle-closing proxy would:
    // the hosts are told nothing, so a session's media carries on without its signaling.
    void dropViewers();

private:
    enum class Role { None, Viewer, Host };
    struct Peer {
        Role role = Role::None;
        QString id;     // viewer id or host id
        QString hostId; // for a viewer: the host its token was issued for
    };

    void onConnection();
    void onText(QWebSocket *socket, const QString &text);
    void onClosed(QWebSocket *socket);
    void refuse(QWebSocket *socket, const char *error);
    void registerViewer(QWebSocket *socket, const QString &viewerId, const QString &token);
    void registerHost(QWebSocket *socket, const QString &hostId, const QString &secret);
    static void send(QWebSocket *socket, const std::string &compactJson);

    DevState &m_state;
    QWebSocketServer m_server;
    QHash<QWebSocket *, Peer> m_peers;
    QHash<QString, QWebSocket *> m_hosts;   // by host id
    QHash<QString, QWebSocket *> m_viewers; // by viewer id
};
