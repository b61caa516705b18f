#include "host_agent.h"

#include "core/allocator.h"

#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

std::optional<QString> text(const nlohmann::ordered_json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Takes as long for a wrong password as for a right one.
bool samePassword(const QByteArray &a, const QByteArray &b)
{
    const qsizetype n = qMax(a.size(), b.size());
    unsigned diff = unsigned(a.size() ^ b.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= unsigned(uchar(i < a.size() ? a[i] : 0) ^ uchar(i < b.size() ? b[i] : 0));
    return diff == 0;
}

void warn(const QString &line) { std::fprintf(stderr, "devhost: %s\n", qPrintable(line)); }

constexpr int maxEarlyCandidates = 64;
constexpr int maxEarlyViewers = 64;

} // namespace

HostAgent::HostAgent(HostOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_desktop(QSize(m_options.width, m_options.height), m_options.hostId, m_options.movingWindow, m_options.stamp)
{
    // Live, not looped: a looped scene paints its own.
    if (m_options.loopSeconds <= 0)
        m_desktop.setFullMotion(m_options.fullMotion);
    connect(&m_socket, &QWebSocket::connected, this, [this] {
        sendSignal(Json{{"type", "host-register"},
                        {"hostId", m_options.hostId.toStdString()},
                        {"secret", m_options.secret.toStdString()}});
    });
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &HostAgent::onSignalingText);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(&m_socket, &QWebSocket::errorOccurred, this,
#else
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
#endif
            [this](QAbstractSocket::SocketError) { m_lastError = m_socket.errorString(); });
    connect(&m_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        QStringList texts;
        for (const auto &e : errors)
            texts << e.errorString();
        m_lastError = texts.join(QStringLiteral("; "));
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        if (m_shuttingDown)
            return;
        const QString why = m_lastError.isEmpty() ? QStringLiteral("closed by the relay") : m_lastError;
        emit fatal(m_registered ? QStringLiteral("signaling connection lost: %1").arg(why)
                                : QStringLiteral("could not register with the relay: %1").arg(why));
    });
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    m_frameTimer.setInterval(1000 / qMax(1, m_options.fps));
    connect(&m_frameTimer, &QTimer::timeout, this, &HostAgent::onFrameTick);
    m_statsTimer.setInterval(1000);
    connect(&m_statsTimer, &QTimer::timeout, this, &HostAgent::logStats);
}

HostAgent::~HostAgent() { shutdown(); }

bool HostAgent::start(QString *error)
{
    if (!m_options.logPath.isEmpty() && !m_log.open(m_options.logPath, error))
        return false;
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(m_options.caPath, QSsl::Pem);
    if (ca.isEmpty()) {
        *error = QStringLiteral("no certificate in %1").arg(m_options.caPath);
        return false;
    }
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(ca);
    m_socket.setSslConfiguration(ssl);
    if (m_options.approve == ApproveMode::Ask) {
        m_terminal = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(m_terminal, &QSocketNotifier::activated, this, &HostAgent::onTerminalLine);
    }
    if (m_options.loopSeconds > 0) {
        const int count = qMax(2, qRound(m_options.loopSeconds * m_options.fps));
        const qint64 interval = SceneLoop::intervalUs(m_options.fps);
        Desktop scene(m_desktop.size(), m_options.hostId, m_options.movingWindow, false);
        scene.setFullMotion(m_options.fullMotion);
        m_loop = SceneLoop::encode(m_options.codec, m_options.width, m_options.height, m_options.fps,
            m_options.bitrateKbps, count,
            [&](int i) {
                QImage image = scene.render(i * interval / 1000).copy();
                if (m_options.stamp)
                    Desktop::drawStamp(&image, quint64(i * interval));
                return image;
            },
            error);
        if (m_loop)
            m_lockLoop = SceneLoop::encode(m_options.codec, m_options.width, m_options.height, m_options.fps,
                m_options.bitrateKbps, 1, [this](int) { return m_desktop.lockFrame(); }, error);
        if (!m_loop || !m_lockLoop)
            return false;
    }
    m_clock.start();
    m_frameTimer.start();
    m_statsTimer.start();
    m_socket.open(m_options.signalingUrl);
    return true;
}

void HostAgent::shutdown()
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    m_frameTimer.stop();
    m_statsTimer.stop();
    for (const auto &[id, v] : m_viewers)
        m_log.stats(id, v.peer->stats());
    m_viewers.clear();
    m_socket.close();
}

void HostAgent::sendSignal(const Json &message)
{
    m_socket.sendTextMessage(QString::fromStdString(message.dump()));
}

void HostAgent::onSignalingText(const QString &frame)
{
    Json m;
    try {
        m = Json::parse(frame.toStdString());
    } catch (const std::exception &) {
        return;
    }
    if (!m.is_object())
        return;
    const auto type = text(m, "type");
    if (!type)
        return;
    if (*type == u"host-registered") {
        if (!m_registered) {
            m_registered = true;
            emit registered();
        }
        return;
    }
    if (*type == u"error") {
        m_lastError = text(m, "error").value_or(QStringLiteral("error"));
        warn(QStringLiteral("relay error: %1").arg(m_lastError));
        return;
    }
    const auto from = text(m, "from");
    if (!from || from->isEmpty())
        return;
    if (*type == u"offer") {
        const auto offer = m.find("offer");
        if (offer == m.end() || !offer->is_object())
            return;
        const auto sdp = text(*offer, "sdp");
        if (!sdp)
            return;
        onOffer(*from, sdp->toUtf8());
    } else if (*type == u"ice") {
        const auto c = m.find("candidate");
        if (c == m.end() || !c->is_object())
            return;
        const auto line = text(*c, "candidate");
        if (!line || line->isEmpty())
            return;
        EarlyCandidate candidate{*line, std::nullopt, std::nullopt};
        if (const auto mid = c->find("sdpMid"); mid != c->end() && !mid->is_null()) {
            if (!mid->is_string())
                return;
            candidate.sdpMid = QString::fromStdString(mid->get<std::string>());
        }
        if (const auto index = c->find("sdpMLineIndex"); index != c->end() && !index->is_null()) {
            if (!index->is_number_integer() || index->get<long long>() < 0 || index->get<long long>() > 255)
                return;
            candidate.sdpMLineIndex = index->get<int>();
        }
        onRemoteCandidate(*from, candidate);
    } else if (*type == u"session-stop") {
        // The session's last figures come before its stop, which stays the last line it leaves.
        endViewer(*from);
        m_log.sessionStop(*from);
    }
}

HostAgent::Viewer *HostAgent::viewer(const QString &viewerId, const ViewerPeer *peer)
{
    const auto it = m_viewers.find(viewerId);
    if (it == m_viewers.end() || (peer && it->second.peer.get() != peer))
        return nullptr;
    return &it->second;
}

void HostAgent::onOffer(const QString &from, const QByteArray &sdp)
{
    const QList<EarlyCandidate> early = m_earlyCandidates.take(from);
    endViewer(from);
    auto peer = std::make_unique<ViewerPeer>(from,
        VideoSettings{m_options.codec, m_options.width, m_options.height, m_options.fps, m_options.bitrateKbps,
            m_options.gopSeconds, m_options.fec, m_loop ? m_loop->caps() : QByteArray()},
        IceSettings{m_options.turnServers, m_options.relayOnly});
    ViewerPeer *p = peer.get();
    connect(p, &ViewerPeer::answerReady, this, [this, from](const QString &answer) {
        sendSignal(Json{{"type", "answer"},
                        {"target", from.toStdString()},
                        {"answer", Json{{"sdp", answer.toStdString()}, {"type", "answer"}}}});
    });
    connect(p, &ViewerPeer::localCandidate, this, [this, from](const QString &line, const QString &mid, int index) {
        sendSignal(Json{{"type", "ice"},
                        {"target", from.toStdString()},
                        {"candidate", Json{{"candidate", line.toStdString()},
                                           {"sdpMid", mid.toStdString()},
                                           {"sdpMLineIndex", index}}}});
    });
    connect(p, &ViewerPeer::channelMessage, this, [this, from](const QString &label, const QByteArray &text) {
        if (label == u"control")
            onControl(from, text);
        else if (label == u"input")
            onInput(from, text);
    });
    connect(p, &ViewerPeer::ended, this, [this, from, p](const QString &why) {
        warn(QStringLiteral("viewer %1: %2").arg(from, why));
        // Not from inside the peer's own signal.
        QTimer::singleShot(0, this, [this, from, p] {
            if (viewer(from, p))
                endViewer(from);
        });
    });

    QString error;
    if (!p->start(sdp, &error)) {
        warn(QStringLiteral("viewer %1: %2").arg(from, error));
        return;
    }
    m_viewers[from].peer = std::move(peer);
    for (const EarlyCandidate &c : early)
        p->addRemoteCandidate(c.candidate, c.sdpMid, c.sdpMLineIndex);
    if (m_lockLoop)
        p->pushEncoded(m_lockLoop->frame(0));
    else
        p->pushFrame(m_desktop.lockFrame());
}

void HostAgent::onRemoteCandidate(const QString &from, const EarlyCandidate &c)
{
    if (Viewer *v = viewer(from)) {
        v->peer->addRemoteCandidate(c.candidate, c.sdpMid, c.sdpMLineIndex);
        return;
    }
    // A candidate can come before the offer it belongs to.
    if (!m_earlyCandidates.contains(from) && m_earlyCandidates.size() >= maxEarlyViewers)
        return;
    auto &list = m_earlyCandidates[from];
    if (list.size() < maxEarlyCandidates)
        list.append(c);
}

void HostAgent::endViewer(const QString &viewerId)
{
    m_earlyCandidates.remove(viewerId);
    const bool wasAsked = !m_askQueue.isEmpty() && m_askQueue.first() == viewerId;
    m_askQueue.removeAll(viewerId);
    if (const auto it = m_viewers.find(viewerId); it != m_viewers.end()) {
        m_log.stats(viewerId, it->second.peer->stats());
        m_viewers.erase(it);
        kestrove::giveBackFreedMemory();
    }
    if (wasAsked) {
        std::fprintf(stderr, "\n(viewer %s left)\n", qPrintable(viewerId));
        askNext();
    }
}

void HostAgent::sendControl(const QString &viewerId, const Json &message)
{
    if (Viewer *v = viewer(viewerId))
        v->peer->sendText(QStringLiteral("control"), QByteArray::fromStdString(message.dump()));
}

void HostAgent::onControl(const QString &viewerId, const QByteArray &frame)
{
    m_log.channelMessage("control", frame);
    Json m;
    try {
        m = Json::parse(frame.toStdString());
    } catch (const std::exception &) {
        return;
    }
    Viewer *v = viewer(viewerId);
    if (!v || !m.is_object())
        return;
    const auto type = text(m, "type");
    if (!type)
        return;
    if (*type == u"hello") {
        if (const auto mode = text(m, "mode"))
            v->mode = *mode;
    } else if (*type == u"auth") {
        onAuth(viewerId, m);
    } else if (*type == u"control-request") {
        // Only a viewer that was let in may take control.
        if (v->admitted)
            v->control = true;
        sendControl(viewerId, Json{{"type", "control"}, {"controlGranted", v->control}});
    }
}

void HostAgent::onAuth(const QString &viewerId, const Json &m)
{
    Viewer *v = viewer(viewerId);
    const QString mode = text(m, "mode").value_or(v->mode);
    if (mode == u"unattended") {
        if (m_options.noUnattended) {
            sendControl(viewerId, Json{{"type", "auth-result"}, {"unattendedAllowed", false}});
        } else if (m_options.password && !m_options.password->isEmpty()
                   && samePassword(text(m, "password").value_or(QString()).toUtf8(), m_options.password->toUtf8())) {
            v->admitted = true;
            v->control = true;
            sendControl(viewerId, Json{{"type", "auth-result"}, {"ok", true}, {"controlGranted", true}});
        } else {
            sendControl(viewerId, Json{{"type", "auth-result"}, {"ok", false}, {"reason", "wrong-password"}});
        }
        return;
    }
    if (mode != u"approval" || v->asking || (v->approval && v->approval->isActive()))
        return;
    if (m_options.approve == ApproveMode::Ask) {
        v->asking = true;
        m_askQueue.append(viewerId);
        if (m_askQueue.size() == 1)
            askNext();
        return;
    }
    v->approval = std::make_unique<QTimer>();
    v->approval->setSingleShot(true);
    const bool allow = m_options.approve == ApproveMode::Auto;
    connect(v->approval.get(), &QTimer::timeout, this, [this, viewerId, allow] { decideApproval(viewerId, allow); });
    v->approval->start(qMax(0, m_options.approveDelayMs));
}

void HostAgent::decideApproval(const QString &viewerId, bool allow)
{
    Viewer *v = viewer(viewerId);
    if (!v)
        return;
    v->asking = false;
    if (allow) {
        v->admitted = true;
        sendControl(viewerId, Json{{"type", "approved"}});
    } else {
        v->admitted = false;
        v->control = false;
        sendControl(viewerId, Json{{"type", "denied"}});
    }
}

void HostAgent::askNext()
{
    if (m_askQueue.isEmpty())
        return;
    if (m_terminalClosed) {
        const QStringList all = std::exchange(m_askQueue, {});
        for (const QString &id : all)
            decideApproval(id, false);
        return;
    }
    std::fprintf(stderr, "devhost: viewer %s asks to connect. Allow? [y/n] ", qPrintable(m_askQueue.first()));
    std::fflush(stderr);
}

void HostAgent::onTerminalLine()
{
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        // No one is at the terminal any more: nobody can allow a connection.
        m_terminalClosed = true;
        m_terminal->setEnabled(false);
        askNext();
        return;
    }
    m_terminalBuffer.append(buffer, n);
    qsizetype nl;
    while ((nl = m_terminalBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_terminalBuffer.left(nl).trimmed().toLower();
        m_terminalBuffer.remove(0, nl + 1);
        if (m_askQueue.isEmpty())
            continue;
        if (line != "y" && line != "yes" && line != "n" && line != "no") {
            askNext();
            continue;
        }
        decideApproval(m_askQueue.takeFirst(), line.startsWith('y'));
        askNext();
    }
}

void HostAgent::onInput(const QString &viewerId, const QByteArray &frame)
{
    m_log.channelMessage("input", frame);
    Viewer *v = viewer(viewerId);
    if (!v || !v->control)
        return;
    try {
        m_desktop.apply(Json::parse(frame.toStdString()), viewerId);
    } catch (const std::exception &) {
    }
}

void HostAgent::logStats()
{
    for (const auto &[id, v] : m_viewers)
        m_log.stats(id, v.peer->stats());
}

void HostAgent::onFrameTick()
{
    if (m_viewers.empty())
        return;
    if (m_loop) {
        sendLoop();
        return;
    }
    bool anyAdmitted = false;
    for (const auto &[id, v] : m_viewers)
        anyAdmitted |= v.admitted && v.peer->sendsVideo();
    const QImage desktop = anyAdmitted ? m_desktop.render(m_clock.elapsed()) : QImage();
    for (const auto &[id, v] : m_viewers)
        if (v.peer->sendsVideo())
            v.peer->pushFrame(v.admitted ? desktop : m_desktop.lockFrame());
}

// Frame i of the loop goes out in the time slots t with t mod period == i * interval (its stamp).
// Each viewer starts at the keyframe and gets every frame in order: a late tick sends the ones
// it missed at once.
void HostAgent::sendLoop()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const qint64 interval = SceneLoop::intervalUs(m_options.fps);
    const qint64 slot = (qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000) / interval;
    const int count = m_loop->size();
    const int current = int(slot % count);
    for (auto &[id, v] : m_viewers) {
        if (!v.peer->sendsVideo())
            continue;
        if (!v.admitted) {
            v.peer->pushEncoded(m_lockLoop->frame(0));
            v.loopNext = -1;
            continue;
        }
        if (v.loopNext < 0) {
            // A tick may come a slot or two late.
            if (current > 2)
                continue;
            v.loopNext = 0;
        }
        const int due = (current + 1) % count;
        // More than half a loop behind: start again at the next keyframe.
        if ((due - v.loopNext + count) % count > count / 2) {
            v.loopNext = -1;
            continue;
        }
        while (v.loopNext != due) {
            v.peer->pushEncoded(m_loop->frame(v.loopNext));
            v.loopNext = (v.loopNext + 1) % count;
        }
    }
}
