#include "fake_platform.h"

#include "core/errors.h"

#include <QMetaMethod>
#include <qcoro/qcorosignal.h>

namespace kestrove::test {

namespace {
QString orNull(const std::optional<QString> &v) { return v ? *v : QStringLiteral("null"); }
} // namespace

// An open gate lets the caller through without suspending; a held one suspends it until release().
QCoro::Task<> Gate::pass()
{
    if (held)
        co_await qCoro(this, &Gate::released);
}

void Gate::release()
{
    // Cleared before the signal, so a coroutine resumed by it can pass the same gate again without
    // waiting. The gate stays open until the test sets held again.
    held = false;
    emit released();
}

// ---- data channel ----

FakeDataChannel::FakeDataChannel(QString label, QStringList *log, QObject *parent)
    : DataChannel(parent), m_label(std::move(label)), m_log(log)
{
}

void FakeDataChannel::sendText(const QByteArray &utf8)
{
    m_log->append(m_label + QStringLiteral(".send ") + QString::fromUtf8(utf8));
    sent.append(utf8);
}

QCoro::Task<> FakeDataChannel::close()
{
    m_log->append(m_label + QStringLiteral(".close"));
    // A refused close is still logged, but the channel keeps its state and no state change is
    // emitted.
    if (refuseClose)
        throw PlatformError(m_label + QStringLiteral(".close refused"));
    // Both changes are emitted before close() returns, so listeners see Closing and then Closed
    // with no event loop turn between.
    setState(DataChannelState::Closing);
    setState(DataChannelState::Closed);
    co_return;
}

void FakeDataChannel::setState(DataChannelState state)
{
    // Stored before the signal, so a handler that calls state() sees the new value.
    m_state = state;
    emit stateChanged(state);
}

void FakeDataChannel::connectNotify(const QMetaMethod &signal)
{
    // Qt calls this whenever something connects to a signal of this object. Logging it lets a test
    // check that a handler was attached before a later step.
    m_log->append(m_label + QStringLiteral(".connect ") + QString::fromLatin1(signal.name()));
}

// ---- renderer ----

QCoro::Task<> FakeRenderer::initialize()
{
    m_log->append(QStringLiteral("renderer.initialize"));
    co_return;
}

void FakeRenderer::setSource(MediaStream *stream)
{
    m_log->append(QStringLiteral("renderer.setSource ") + (stream ? stream->id() : QStringLiteral("null")));
}

QCoro::Task<> FakeRenderer::dispose()
{
    m_log->append(QStringLiteral("renderer.dispose"));
    // m_refuse points at the factory's own list, so a refusal added after the renderer was created
    // still counts.
    if (m_refuse->contains(QStringLiteral("renderer.dispose")))
        throw PlatformError(QStringLiteral("renderer.dispose refused"));
    co_return;
}

// ---- peer connection ----

FakePeerConnection::FakePeerConnection(FakeWebRtcFactory *factory, QStringList *log)
    : m_factory(factory), m_log(log)
{
}

// The coroutines below touch `this` only before their gate: the peer connection may be gone
// when a gate opens.

QCoro::Task<DataChannel *> FakePeerConnection::createDataChannel(QString label, DataChannelInit init)
{
    m_log->append(QStringLiteral("pc.createDataChannel %1 ordered=%2 maxRetransmits=%3 maxPacketLifeTime=%4 "
                                 "protocol=%5 negotiated=%6")
                      .arg(label)
                      .arg(int(init.ordered))
                      .arg(init.maxRetransmits)
                      .arg(init.maxPacketLifeTime)
                      .arg(init.protocol)
                      .arg(int(init.negotiated)));
    // A refused channel is logged but never enters m_channels, so channel(label) returns null for
    // it.
    if (m_factory->refuse.contains(label))
        throw PlatformError(label + QStringLiteral(" refused"));
    // The peer connection is the parent and deletes the channel along with itself; callers get a
    // plain pointer they do not own.
    auto *channel = new FakeDataChannel(label, m_log, this);
    // Copied once: adding "<label>.close" to the list after this point does not affect this
    // channel. The test can still set refuseClose on the channel itself.
    channel->refuseClose = m_factory->refuse.contains(label + QStringLiteral(".close"));
    m_channels.insert(label, channel);
    co_return channel;
}

QCoro::Task<> FakePeerConnection::addRecvOnlyVideoTransceiver()
{
    m_log->append(QStringLiteral("pc.addRecvOnlyVideoTransceiver"));
    if (m_factory->refuse.contains(QStringLiteral("addRecvOnlyVideoTransceiver")))
        throw PlatformError(QStringLiteral("addRecvOnlyVideoTransceiver refused"));
    co_return;
}

QCoro::Task<SessionDescription> FakePeerConnection::createOffer()
{
    m_log->append(QStringLiteral("pc.createOffer"));
    // Read before the wait, because m_factory is a member and the object may be destroyed while
    // the gate is held. A refusal added during the wait therefore comes too late for this call.
    const bool refused = m_factory->refuse.contains(QStringLiteral("createOffer"));
    co_await m_factory->offerGate.pass();
    if (refused)
        throw PlatformError(QStringLiteral("createOffer refused"));
    co_return SessionDescription{QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"), QStringLiteral("offer")};
}

QCoro::Task<> FakePeerConnection::setLocalDescription(SessionDescription description)
{
    m_log->append(QStringLiteral("pc.setLocalDescription ") + description.type);
    if (m_factory->refuse.contains(QStringLiteral("setLocalDescription")))
        throw PlatformError(QStringLiteral("setLocalDescription refused"));
    co_return;
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(SessionDescription description)
{
    m_log->append(QStringLiteral("pc.setRemoteDescription %1 %2").arg(description.type, description.sdp));
    const bool refused = m_factory->refuse.contains(QStringLiteral("setRemoteDescription"));
    co_await m_factory->remoteGate.pass();
    if (refused)
        throw PlatformError(QStringLiteral("setRemoteDescription refused"));
}

QCoro::Task<> FakePeerConnection::addIceCandidate(IceCandidate c)
{
    // Absent fields are written as "null": candidate "c" with mid "0" and no line index logs
    // "pc.addIceCandidate c|0|null".
    m_log->append(QStringLiteral("pc.addIceCandidate %1|%2|%3")
                      .arg(orNull(c.candidate), orNull(c.sdpMid),
                           c.sdpMLineIndex ? QString::number(*c.sdpMLineIndex) : QStringLiteral("null")));
    const bool refused = m_factory->refuse.contains(QStringLiteral("addIceCandidate"));
    co_await m_factory->iceGate.pass();
    if (refused)
        throw PlatformError(QStringLiteral("addIceCandidate refused"));
}

QCoro::Task<> FakePeerConnection::close()
{
    m_log->append(QStringLiteral("pc.close"));
    const bool refused = m_factory->refuse.contains(QStringLiteral("pc.close"));
    // Lives in the coroutine frame, not in the object, so it can be tested after the gate. It
    // turns null if the peer connection was destroyed meanwhile, and the state change is then
    // skipped.
    QPointer<FakePeerConnection> self(this);
    co_await m_factory->closeGate.pass();
    if (refused)
        throw PlatformError(QStringLiteral("pc.close refused"));
    if (self)
        setState(PeerConnectionState::Closed);
    co_return;
}

void FakePeerConnection::setState(PeerConnectionState state)
{
    m_state = state;
    emit connectionStateChanged(state);
}

void FakePeerConnection::remoteTrack(const QString &kind, const QStringList &streamIds)
{
    // The streams are children of the peer connection and die with it. An empty id list gives a
    // track with no streams.
    QList<QPointer<MediaStream>> streams;
    for (const auto &id : streamIds)
        streams.append(new FakeMediaStream(id, this));
    // The track id follows from the kind: "video" gives "track-video".
    emit track(MediaTrack{kind, QStringLiteral("track-") + kind}, streams);
}

void FakePeerConnection::connectNotify(const QMetaMethod &signal)
{
    m_log->append(QStringLiteral("pc.connect ") + QString::fromLatin1(signal.name()));
}

// ---- factory ----

QCoro::Task<std::unique_ptr<PeerConnection>> FakeWebRtcFactory::createPeerConnection(QList<IceServer> servers)
{
    m_log->append(QStringLiteral("webrtc.createPeerConnection"));
    iceServers = servers;
    co_await createGate.pass();
    // Checked after the gate, unlike the peer connection's steps: the factory outlives the wait,
    // so a test may add this refusal while the step is held.
    if (refuse.contains(QStringLiteral("createPeerConnection")))
        throw PlatformError(QStringLiteral("createPeerConnection refused"));
    auto created = std::make_unique<FakePeerConnection>(this, m_log);
    // Noted before ownership moves to the caller. The QPointer turns null once the caller destroys
    // the object.
    pc = created.get();
    co_return created;
}

std::unique_ptr<VideoRenderer> FakeWebRtcFactory::createRenderer()
{
    m_log->append(QStringLiteral("webrtc.createRenderer"));
    auto created = std::make_unique<FakeRenderer>(m_log, &refuse);
    renderer = created.get();
    return created;
}

// ---- signaling socket ----

void FakeSignalingSocket::open(const QUrl &url)
{
    m_log->append(QStringLiteral("ws.open ") + url.toString());
}

void FakeSignalingSocket::sendText(const QString &text)
{
    // Text sent after close() or after the end is dropped silently: it appears neither in the log
    // nor in sent.
    if (m_closed || m_ended)
        return;
    m_log->append(QStringLiteral("ws.send ") + text);
    sent.append(text);
}

QCoro::Task<> FakeSignalingSocket::close()
{
    m_log->append(QStringLiteral("ws.close"));
    // Set before the refusal check, so even a refused close stops further sends. In that case
    // ended is not emitted unless the test calls end().
    m_closed = true;
    if (refuseClose)
        throw PlatformError(QStringLiteral("ws.close refused"));
    end();
    co_return;
}

void FakeSignalingSocket::end()
{
    // Both close() and the test can end the socket; the flag makes sure ended is emitted at most
    // once.
    if (m_ended)
        return;
    m_ended = true;
    emit ended();
}

std::unique_ptr<SignalingSocket> FakeSignalingFactory::create()
{
    auto created = std::make_unique<FakeSignalingSocket>(m_log);
    // Copied at creation, so the factory's flag must be set before the session asks for its
    // socket.
    created->refuseClose = refuseClose;
    socket = created.get();
    return created;
}

} // namespace kestrove::test
