#include "signaling_relay.h"

#include "dev_state.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>
#include <cstdio>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> text(const Json &object, const char *key)
{
    const Json *v = member(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return QString::fromStdString(v->get<std::string>());
}

// {"sdp","type"} with both texts, rebuilt in that order; null when malformed.
Json description(const Json &message, const char *key)
{
    const Json *d = member(message, key);
    if (!d || !d->is_object())
        return nullptr;
    const Json *sdp = member(*d, "sdp");
    const Json *type = member(*d, "type");
    if (!sdp || !sdp->is_string() || !type || !type->is_string())
        return nullptr;
    return Json{{"sdp", *sdp}, {"type", *type}};
}

// {"candidate","sdpMid","sdpMLineIndex"} with their types checked (absent is null); null when
// malformed.
Json candidate(const Json &message)
{
    const Json *c = member(message, "candidate");
    if (!c || !c->is_object())
        return nullptr;
    Json out = Json::object();
    for (const char *key : {"candidate", "sdpMid", "sdpMLineIndex"}) {
        const Json *v = member(*c, key);
        if (!v || v->is_null()) {
            out[key] = nullptr;
            continue;
        }
        const bool ok = key == std::string_view("sdpMLineIndex") ? v->is_number_integer() : v->is_string();
        if (!ok)
            return nullptr;
        out[key] = *v;
    }
    return out;
}

} // namespace

SignalingRelay::SignalingRelay(DevState &state, const QSslCertificate &cert, const QSslKey &key, QObject *parent)
    : QObject(parent), m_state(state),
      m_server(QStringLiteral("kestrove-dev-signaling"), QWebSocketServer::SecureMode)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show no certificate
    m_server.setSslConfiguration(tls);
    connect(&m_server, &QWebSocketServer::newConnection, this, &SignalingRelay::onConnection);
}

quint16 SignalingRelay::listen(quint16 port)
{
    if (!m_server.listen(QHostAddress::LocalHost, port))
        return 0;
    return m_server.serverPort();
}

void SignalingRelay::onConnection()
{
    while (QWebSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        m_peers.insert(socket, Peer{});
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { onText(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onClosed(socket); });
    }
}

void SignalingRelay::send(QWebSocket *socket, const std::string &compactJson)
{
    socket->sendTextMessage(QString::fromStdString(compactJson));
}

void SignalingRelay::refuse(QWebSocket *socket, const char *error)
{
    send(socket, Json{{"type", "error"}, {"error", error}}.dump());
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
}

void SignalingRelay::onText(QWebSocket *socket, const QString &text)
{
    const auto it = m_peers.find(socket);
    if (it == m_peers.end())
        return;
    const Peer peer = *it;

    const Json message = Json::parse(text.toStdString(), nullptr, false);
    if (!message.is_object())
        return;
    const auto type = ::text(message, "type");
    if (!type)
        return;

    if (peer.role == Role::None) {
        if (*type == u"register") {
            const auto id = ::text(message, "id");
            const auto token = ::text(message, "token");
            registerViewer(socket, id.value_or(QString()), token.value_or(QString()));
        } else if (*type == u"host-register") {
            registerHost(socket, ::text(message, "hostId").value_or(QString()),
                         ::text(message, "secret").value_or(QString()));
        }
        return;
    }

    if (peer.role == Role::Viewer) {
        QWebSocket *host = m_hosts.value(peer.hostId);
        if (!host)
            return;
        const Json from = peer.id.toStdString();
        if (*type == u"session-stop") {
            send(host, Json{{"type", "session-stop"}, {"from", from}}.dump());
            return;
        }
        if (::text(message, "target") != peer.hostId)
            return;
        if (*type == u"offer") {
            Json offer = description(message, "offer");
            if (!offer.is_null())
                send(host, Json{{"type", "offer"}, {"from", from}, {"offer", offer}}.dump());
        } else if (*type == u"ice") {
            Json c = candidate(message);
            if (!c.is_null())
                send(host, Json{{"type", "ice"}, {"from", from}, {"candidate", c}}.dump());
        }
        return;
    }

    // A host: answers and ICE go to one of its own viewers.
    const auto target = ::text(message, "target");
    if (!target)
        return;
    QWebSocket *viewer = m_viewers.value(*target);
    if (!viewer || m_peers.value(viewer).hostId != peer.id)
        return;
    if (*type == u"answer") {
        Json answer = description(message, "answer");
        if (!answer.is_null())
            send(viewer, Json{{"type", "answer"}, {"answer", answer}}.dump());
    } else if (*type == u"ice") {
        Json c = candidate(message);
        if (!c.is_null())
            send(viewer, Json{{"type", "ice"}, {"candidate", c}}.dump());
    }
}

void SignalingRelay::registerViewer(QWebSocket *socket, const QString &viewerId, const QString &token)
{
    const auto it = m_state.tokens.find(token);
    if (token.isEmpty() || it == m_state.tokens.end() || it->used || it->viewerId != viewerId
        || m_viewers.contains(viewerId)) {
        refuse(socket, "invalid or used token");
        return;
    }
    it->used = true;
    Peer &peer = m_peers[socket];
    peer = Peer{Role::Viewer, viewerId, it->hostId};
    m_viewers.insert(viewerId, socket);
    std::fprintf(stderr, "relay: viewer %s registered for %s\n", qPrintable(viewerId), qPrintable(it->hostId));
}

void SignalingRelay::registerHost(QWebSocket *socket, const QString &hostId, const QString &secret)
{
    const auto device = m_state.deviceByHostId(hostId);
    if (hostId.isEmpty() || !device || secret != device->hostSecret) {
        refuse(socket, "unknown host or wrong secret");
        return;
    }
    if (QWebSocket *older = m_hosts.value(hostId); older && older != socket) {
        m_peers[older] = Peer{}; // no longer this host: its later messages are dropped
        older->close();
    }
    m_peers[socket] = Peer{Role::Host, hostId, hostId};
    m_hosts.insert(hostId, socket);
    send(socket, Json{{"type", "host-registered"}}.dump());
    std::fprintf(stderr, "relay: host %s registered\n", qPrintable(hostId));
}

void SignalingRelay::dropViewers()
{
    const QList<QWebSocket *> viewers = m_viewers.values();
    m_viewers.clear();
    for (QWebSocket *socket : viewers) {
        m_peers.remove(socket);
        socket->close(QWebSocketProtocol::CloseCodeGoingAway);
        socket->deleteLater();
    }
}

void SignalingRelay::onClosed(QWebSocket *socket)
{
    const auto it = m_peers.find(socket);
    if (it == m_peers.end())
        return;
    const Peer peer = *it;
    m_peers.erase(it);
    if (peer.role == Role::Viewer) {
        m_viewers.remove(peer.id);
        if (QWebSocket *host = m_hosts.value(peer.hostId))
            send(host, Json{{"type", "session-stop"}, {"from", peer.id.toStdString()}}.dump());
    } else if (peer.role == Role::Host && m_hosts.value(peer.id) == socket) {
        m_hosts.remove(peer.id);
    }
    socket->deleteLater();
}
