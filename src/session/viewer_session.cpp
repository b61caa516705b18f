/*
 * Runs one viewer's connection to a remote host. start() reads the connect token, builds the peer
 * connection with its data channels, opens signaling and sends an offer; answer and ICE candidates
 * come back through onSignal(). When the control channel opens, a hello and an auth message go
 * out, and onControl() turns the replies into an access state. Handlers record events in flags and
 * texts, from which updateLifecycle() and showStatus() derive what is shown. Coroutines that use
 * the session after a wait check a QPointer first, as its owner may have destroyed it.
 */
#include "viewer_session.h"

#include "core/errors.h"
#include "core/logging.h"
#include "service/settings.h"

#include <exception>
#include <limits>

namespace kestrove {
namespace {

const QString unattendedMode = QStringLiteral("unattended");
const QString approvalMode = QStringLiteral("approval");

// The member of a JSON object, or null when absent (or when `object` is no object).
const Json *member(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    // The pointer leads into `object` itself, so it is good only while that object lives
    // unchanged. A key that holds JSON null gives a pointer, not nullptr.
    return it == object.end() ? nullptr : &*it;
}

QString textOf(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

std::string utf8(const QString &text) { return text.toStdString(); }

// A JSON text that must be a text or null; absent counts as null. False for any other type.
bool optionalText(const Json &object, const char *key, std::optional<QString> *out)
{
    // `*out` is left untouched unless a text is found, so the caller's default stands for null and
    // absent alike.
    const Json *v = member(object, key);
    if (!v || v->is_null())
        return true;
    if (!v->is_string())
        return false;
    *out = textOf(*v);
    return true;
}

// Parsing runs with exceptions off: malformed text gives a discarded value, which is no object, so
// it ends as null just like an array or a number. Callers need only test is_object().
Json decodeObject(const std::string &text)
{
    Json value = Json::parse(text, nullptr, false);
    return value.is_object() ? value : Json();
}

DataChannelInit channelOptions()
{
    DataChannelInit init;
    // Order matters for input: a button's "up" that overtook its "down" would leave it pressed.
    init.ordered = true;
    init.maxRetransmits = -1;
    init.maxPacketLifeTime = -1;
    init.protocol = QStringLiteral("sctp");
    init.negotiated = false;
    return init;
}

} // namespace

// m_eventStatus is copied from m_status, so m_status has to be declared before it in the class;
// members are initialized in declaration order, not in the order written here.
ViewerSession::ViewerSession(QString email, SessionPlatform platform, QObject *parent)
    : QObject(parent), m_platform(platform), m_email(std::move(email)), m_status(QStringLiteral("idle")), m_eventStatus(m_status),
      m_mode(approvalMode)
{
    m_renderer = m_platform.webrtc->createRenderer();
}

ViewerSession::~ViewerSession()
{
    // Members die before QObject cuts their connections: nothing they emit while dying may
    // reach this half-destroyed session.
    if (m_signaling)
        m_signaling->disconnect(this);
    if (m_peerConnection)
        m_peerConnection->disconnect(this);
    for (DataChannel *channel : {m_inputChannel.data(), m_controlChannel.data(), m_dataChannel.data()}) {
        if (channel)
            channel->disconnect(this);
    }
}

QCoro::Task<> ViewerSession::initRenderer()
{
    // A missing renderer is reported here; onTrack() and dispose() just pass over a null one.
    if (!m_renderer)
        throw PlatformError(QStringLiteral("no video renderer available"));
    co_await m_renderer->initialize();
}

// Failures inside the try block do not reach the caller as exceptions. They end in failStart(), so
// whoever awaits this has to look at the lifecycle or the recorded failure to know whether the
// start worked.
QCoro::Task<> ViewerSession::start(Json tokenData, QString hostId, QString mode, std::optional<QString> password)
{
    m_target = hostId;
    // Any mode other than "unattended" counts as approval. m_mode may later fall back to approval,
    // while m_startMode keeps what was asked for.
    m_mode = mode == unattendedMode ? unattendedMode : approvalMode;
    m_startMode = m_mode;
    // Kept because it is not sent until the control channel opens, long after this call has read
    // its arguments.
    m_unattendedPassword = password;
    qCDebug(lcSession) << "starting a session with host" << hostId << "in mode" << m_mode;
    // The token's email replaces the one given to the constructor. Both it and the location must
    // be in place before the control channel opens, since sendAuth() sends them.
    if (const Json *email = member(tokenData, "email"); email && email->is_string())
        m_email = textOf(*email);
    if (const Json *location = member(tokenData, "location"); location && location->is_string())
        m_location = textOf(*location);

    QPointer<ViewerSession> self(this);
    try {
        const Json *viewerId = member(tokenData, "viewerId");
        if (!viewerId || !viewerId->is_string())
            throw TypeError(QStringLiteral("the connect token has no text \"viewerId\""));
        m_viewerId = textOf(*viewerId);

        const Json *token = member(tokenData, "token");
        if (!token || !token->is_string())
            throw TypeError(QStringLiteral("the connect token has no text \"token\""));
        const QString signalingToken = textOf(*token);

        const Json *plan = member(tokenData, "plan");
        const Json planValue = plan ? *plan : Json();

        const Json *userKey = member(tokenData, "userKey");
        // An absent or null userKey is registered as a text, whereas an absent plan is registered
        // as JSON null.
        const Json userKeyValue = userKey && !userKey->is_null() ? *userKey : Json("");

        // The peer connection comes before signaling: onSignal() uses m_peerConnection without a
        // null test, so no frame may arrive before it exists.
        co_await buildPeerConnection();
        if (!self)
            co_return;

        openSignaling(planValue, signalingToken, userKeyValue);
        // The offer is made here, not left to run on its own: a stack that cannot make one is a
        // local failure, for whoever started the session to report, not a host that never answers.
        co_await makeOffer();
    } catch (const std::exception &e) {
        if (self)
            failStart(errorText(e));
    } catch (...) {
        if (self)
            failStart(QStringLiteral("unknown failure"));
    }
}

void ViewerSession::failStart(const QString &why)
{
    // Recorded even if the session is already disposed, when setStatus() ignores the text and the
    // lifecycle stays Ended.
    m_startFailure = why;
    setStatus(QStringLiteral("error: ") + why);
    m_startFailed = true;
    updateLifecycle();
}

void ViewerSession::setStatus(const QString &text)
{
    if (m_disposed)
        return;
    // Status texts name what went wrong, never with which token or password. The first failure
    // is the reason; what follows from it is detail.
    auto failure = [](const QString &t) {
        return t.startsWith(QLatin1String("error: ")) || t == u"server error" || t == u"server disconnected"
            || t == u"connection failed" || t == u"wrong password";
    };
    // Only the step from a non-failure to a failure is a warning. If "server error" is followed by
    // "server disconnected", the first is logged as a warning and the second as debug.
    if (text != m_eventStatus) {
        if (failure(text) && !failure(m_eventStatus))
            qCWarning(lcSession) << "session failed:" << text;
        else
            qCDebug(lcSession) << "status:" << text;
    }
    // The event's text is stored apart from the shown one, so that showStatus() can work out the
    // display again when the access or the lifecycle changes without a new event.
    m_eventStatus = text;
    showStatus();
}

void ViewerSession::showStatus()
{
    if (m_disposed)
        return;
    // Each event sets its text, but the access negotiation's texts do not outlast its answer: a
    // session whose picture is live and whose host has answered (let in, refused the password,
    // denied) reads "connected", in whatever order the control channel and the video came, the
    // answer being the access state's to show. A track that arrives after the connection failed
    // does not make the session read connected.
    static const QStringList accessTexts{QStringLiteral("connecting to server…"), QStringLiteral("negotiating…"),
        QStringLiteral("checking host access…"), QStringLiteral("waiting for host to allow…"),
        QStringLiteral("authenticating…"), QStringLiteral("unattended not allowed — requesting approval…"),
        QStringLiteral("password failed — waiting for approval…"), QStringLiteral("wrong password")};
    // Example: with video live and the text at "waiting for host to allow…", WaitingApproval
    // leaves that text shown. When "approved" arrives, setAccess(ViewOnly) calls showStatus()
    // again and it turns to "connected", though m_eventStatus has not changed.
    const bool answered = m_access == Access::ViewOnly || m_access == Access::InControl
        || m_access == Access::WrongPassword || m_access == Access::Denied;
    QString shown = m_eventStatus;
    if (m_lifecycle == Lifecycle::Live && answered && accessTexts.contains(m_eventStatus))
        shown = QStringLiteral("connected");
    else if (m_mediaFailed && m_eventStatus == u"connected")
        shown = m_mediaFailure;
    if (shown == m_status)
        return;
    m_status = shown;
    emit statusChanged();
}

void ViewerSession::setHasVideo()
{
    // The flag latches, so a second video track emits no signal.
    if (m_hasVideo || m_observablesReleased)
        return;
    m_hasVideo = true;
    emit hasVideoChanged();
}

void ViewerSession::setHasControl()
{
    if (m_hasControl || m_observablesReleased)
        return;
    m_hasControl = true;
    emit hasControlChanged();
}

// Denied and WrongPassword are not final: a later approval or grant still replaces them.
void ViewerSession::setAccess(Access access)
{
    // Control, once granted, is never taken back within a session.
    if (m_observablesReleased || m_access == access || m_access == Access::InControl)
        return;
    m_access = access;
    emit accessChanged();
    showStatus();
}

void ViewerSession::updateLifecycle()
{
    // Derived afresh from the flags, the strongest first, so a state can also improve. Signaling
    // lost before any video gives Failed; if the track still arrives, the same flags give
    // SignalingLost; if the media then fails, MediaLost. Once disposed, the result stays Ended
    // whatever the other flags say.
    Lifecycle next = Lifecycle::Connecting;
    if (m_disposed)
        next = Lifecycle::Ended;
    else if (m_startFailed || m_negotiationFailed)
        next = Lifecycle::Failed;
    else if (m_mediaFailed)
        next = m_mediaArrived ? Lifecycle::MediaLost : Lifecycle::Failed;
    else if (m_mediaArrived)
        next = m_signalingLost ? Lifecycle::SignalingLost : Lifecycle::Live;
    else if (m_signalingLost)
        next = Lifecycle::Failed;
    else if (m_answered)
        next = Lifecycle::Negotiating;
    if (next == m_lifecycle)
        return;
    qCDebug(lcSession) << "lifecycle:" << next;
    m_lifecycle = next;
    emit lifecycleChanged();
    showStatus();
}

void ViewerSession::setDeviceId(const QString &digits)
{
    if (m_deviceId == digits)
        return;
    m_deviceId = digits;
    emit deviceIdChanged();
}

QCoro::Task<> ViewerSession::dispose()
{
    QPointer<ViewerSession> self(this);
    // Set before anything is closed: from here setStatus() ignores the events that the closing
    // itself causes, and the lifecycle reads Ended while the work below is still going on.
    m_disposed = true;
    updateLifecycle();
    // A slot of lifecycleChanged may have destroyed the session.
    if (!self)
        co_return;

    // Has to go out before the signaling socket is closed further down.
    sendWs(Json{{"type", "session-stop"}});

    // Every step runs whatever the ones before it did, so that one refusing close cannot keep
    // the rest alive; the first failure goes to the caller once all have run. Each close is
    // waited for; the session may be destroyed meanwhile by an impatient owner.
    std::exception_ptr failure;
    // `failure` is held by reference and lives in this coroutine's frame, which outlasts each step
    // because each is awaited. If the session is destroyed during a step, dispose() returns and
    // the failure is dropped.
    const auto step = [&](QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    // The channels close first, then the peer connection that made them, then signaling and the
    // renderer.
    for (QPointer<DataChannel> *channel : {&m_inputChannel, &m_controlChannel, &m_dataChannel}) {
        if (DataChannel *c = *channel) {
            co_await step(c->close());
            if (!self)
                co_return;
        }
    }
    if (m_peerConnection) {
        co_await step(m_peerConnection->close());
        if (!self)
            co_return;
    }
    if (m_signaling) {
        co_await step(m_signaling->close());
        if (!self)
            co_return;
    }
    if (m_renderer) {
        co_await step(m_renderer->dispose());
        if (!self)
            co_return;
    }
    m_rendererReleased = true;
    // From here hasVideo, hasControl and the access state are frozen; late events can no longer
    // change them or emit their signals.
    m_observablesReleased = true;
    qCDebug(lcSession) << "session disposed";
    // Thrown last, so that the released flags are set even when a close failed.
    if (failure)
        std::rethrow_exception(failure);
}

// ---- signaling ----

void ViewerSession::sendWs(const Json &message)
{
    if (!m_signaling)
        return;
    // The try covers dump() as well as the send: the JSON library throws on text that is not valid
    // UTF-8.
    try {
        m_signaling->sendText(QString::fromStdString(message.dump()));
    } catch (...) {
        // A message that cannot be written is dropped.
    }
}

void ViewerSession::openSignaling(Json plan, QString token, Json userKey)
{
    setStatus(QStringLiteral("connecting to server…"));

    std::unique_ptr<SignalingSocket> socket = m_platform.signaling->create();
    if (!socket)
        throw PlatformError(QStringLiteral("could not create the signaling connection"));
    m_signaling = std::move(socket);
    SignalingSocket *ws = m_signaling.get();
    // Connected before open so that even an immediate failure is heard.
    connect(ws, &SignalingSocket::textFrame, this, [this](const QString &frame) { onSignal(frame); });
    // A socket in error is as good as gone; the media, if up, carries on without it.
    const auto lost = [this](const QString &status) {
        setStatus(status);
        m_signalingLost = true;
        updateLifecycle();
    };
    connect(ws, &SignalingSocket::errorOccurred, this, [lost] { lost(QStringLiteral("server error")); });
    connect(ws, &SignalingSocket::ended, this, [lost] { lost(QStringLiteral("server disconnected")); });
    ws->open(QUrl(Settings::current().signalingUrl));

    // Goes ahead of the offer, which start() has makeOffer() send only after this function
    // returns.
    sendWs(Json{{"type", "register"},
                {"id", utf8(m_viewerId.value_or(QString()))},
                {"plan", plan},
                {"token", utf8(token)},
                {"userKey", userKey}});
}

QCoro::Task<> ViewerSession::makeOffer()
{
    QPointer<ViewerSession> self(this);
    PeerConnection *pc = m_peerConnection.get();
    if (!pc)
        co_return;
    SessionDescription offer = co_await pc->createOffer();
    if (!self)
        co_return;
    // The offer is sent only once it is the local description. An answer can be applied only to a
    // connection that has its own offer set, so one that came back sooner would be refused.
    co_await pc->setLocalDescription(offer);
    if (!self)
        co_return;
    sendWs(Json{{"type", "offer"},
                {"target", utf8(m_target.value_or(QString()))},
                {"offer", Json{{"sdp", utf8(offer.sdp)}, {"type", utf8(offer.type)}}}});
    qCDebug(lcSession) << "offer sent";
}

// `frame` is taken by value because the coroutine may still be suspended when the signal's own
// argument is gone. Frames that are not JSON objects, lack a text "type" or have a type not
// handled below are ignored without a status change.
QCoro::Task<> ViewerSession::onSignal(QString frame)
{
    QPointer<ViewerSession> self(this);
    const Json message = decodeObject(frame.toStdString());
    if (!message.is_object())
        co_return;
    const Json *type = member(message, "type");
    if (!type || !type->is_string())
        co_return;

    if (*type == "answer") {
        qCDebug(lcSession) << "answer received";
        const Json *answer = member(message, "answer");
        if (!answer || !answer->is_object())
            co_return;
        const Json *sdp = member(*answer, "sdp");
        const Json *sdpType = member(*answer, "type");
        if (!sdp || !sdp->is_string() || !sdpType || !sdpType->is_string())
            co_return;
        // Named, not a braced temporary: GCC 12 destroys those twice inside co_await.
        const SessionDescription remote{textOf(*sdp), textOf(*sdpType)};
        try {
            co_await m_peerConnection->setRemoteDescription(remote);
        } catch (const std::exception &e) {
            // Until an answer is taken there is nothing to wait for; one repeated after the first
            // was taken changes nothing.
            if (self && !m_answered && !m_disposed) {
                setStatus(QStringLiteral("error: ") + errorText(e));
                m_negotiationFailed = true;
                updateLifecycle();
            }
            co_return;
        }
        if (!self)
            co_return;
        setStatus(QStringLiteral("negotiating…"));
        m_answered = true;
        // An accepted answer undoes an earlier refused one: the lifecycle goes from Failed to
        // Negotiating if nothing else has failed and no video has come yet.
        m_negotiationFailed = false;
        updateLifecycle();
    } else if (*type == "ice") {
        const Json *candidate = member(message, "candidate");
        if (!candidate || candidate->is_null())
            co_return;
        if (!candidate->is_object())
            co_return;
        IceCandidate ice;
        // A field of the wrong type drops the whole candidate rather than passing on half of it.
        if (!optionalText(*candidate, "candidate", &ice.candidate) || !optionalText(*candidate, "sdpMid", &ice.sdpMid))
            co_return;
        if (const Json *index = member(*candidate, "sdpMLineIndex"); index && !index->is_null()) {
            // A fractional number such as 1.0 is refused too. Non-negative integers are parsed as
            // unsigned and negative ones as signed, so the range test below compares each in its
            // own type.
            if (!index->is_number_integer())
                co_return;
            // An index no int can hold names no m-line.
            const bool fits = index->is_number_unsigned()
                ? index->get<unsigned long long>() <= unsigned(std::numeric_limits<int>::max())
                : index->get<long long>() >= std::numeric_limits<int>::min()
                      && index->get<long long>() <= std::numeric_limits<int>::max();
            // 4294967296, for example, is above 2147483647 and is dropped here; get<int>() would
            // have narrowed it to 0, the index of a real m-line.
            if (!fits)
                co_return;
            ice.sdpMLineIndex = index->get<int>();
        }
        // One refused candidate is passed over, since another may still connect the two sides.
        try {
            co_await m_peerConnection->addIceCandidate(ice);
        } catch (...) {
        }
    }
}

// ---- peer connection ----

QCoro::Task<> ViewerSession::buildPeerConnection()
{
    QPointer<ViewerSession> self(this);

    // Held locally until the session is known to be alive; if it is gone, the new connection is
    // destroyed on return.
    std::unique_ptr<PeerConnection> pc = co_await m_platform.webrtc->createPeerConnection(Settings::current().iceServers);
    if (!self)
        co_return;
    if (!pc)
        throw PlatformError(QStringLiteral("could not create the peer connection"));
    m_peerConnection = std::move(pc);

    // The channels and the video transceiver must exist before createOffer() runs, because the
    // offer describes only what the connection has at that moment.
    const DataChannelInit options = channelOptions();
    for (auto [label, field] : {std::pair{"input", &m_inputChannel}, std::pair{"control", &m_controlChannel},
                                std::pair{"data", &m_dataChannel}}) {
        // The returned pointer is not owned here; it goes into a QPointer field, which reads null
        // once the channel is gone.
        DataChannel *channel = co_await m_peerConnection->createDataChannel(QString::fromLatin1(label), options);
        if (!self)
            co_return;
        if (!channel)
            throw PlatformError(QStringLiteral("could not create the data channel \"%1\"").arg(QLatin1String(label)));
        *field = channel;
    }

    wireControlChannel(m_controlChannel);
    connect(m_dataChannel, &DataChannel::textMessage, this, [](const QByteArray &) {});

    // The viewer only receives video; without this the offer would have no video section for the
    // host to answer.
    co_await m_peerConnection->addRecvOnlyVideoTransceiver();
    if (!self)
        co_return;

    PeerConnection *peer = m_peerConnection.get();
    // Connected before start() makes the offer, because setting the local description starts the
    // gathering of candidates. Fields the stack leaves unset go out as JSON null, a form
    // onSignal() accepts as well.
    connect(peer, &PeerConnection::iceCandidate, this, [this](const IceCandidate &c) {
        sendWs(Json{{"type", "ice"},
                    {"target", utf8(m_target.value_or(QString()))},
                    {"candidate", Json{{"candidate", c.candidate ? Json(utf8(*c.candidate)) : Json()},
                                       {"sdpMid", c.sdpMid ? Json(utf8(*c.sdpMid)) : Json()},
                                       {"sdpMLineIndex", c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json()}}}});
    });
    connect(peer, &PeerConnection::track, this, &ViewerSession::onTrack);
    connect(peer, &PeerConnection::connectionStateChanged, this, &ViewerSession::onConnectionState);
}

void ViewerSession::onTrack(const MediaTrack &track, const QList<QPointer<MediaStream>> &streams)
{
    // Audio tracks, and video that belongs to no stream, are left alone: the renderer takes a
    // stream as its source, not a track.
    if (track.kind != QLatin1String("video") || streams.isEmpty())
        return;
    // Once released, the renderer takes no more sources.
    if (m_rendererReleased || !m_renderer || !streams.first())
        return;
    m_renderer->setSource(streams.first());
    setHasVideo();
    setStatus(QStringLiteral("connected"));
    // Also decides how a later media failure is told: with video once seen it is MediaLost,
    // without it Failed.
    m_mediaArrived = true;
    updateLifecycle();
}

void ViewerSession::onConnectionState(PeerConnectionState state)
{
    // Other states change nothing, as a connection that has merely dropped out can recover by
    // itself.
    if (state == PeerConnectionState::Failed)
        m_mediaFailure = QStringLiteral("connection failed");
    else if (state == PeerConnectionState::Closed)
        m_mediaFailure = QStringLiteral("closed");
    else
        return;
    // setStatus() does not count "closed" among the failures, so unlike "connection failed" it is
    // logged as debug.
    setStatus(m_mediaFailure);
    // Neither state comes back: a new connection is a new session.
    m_mediaFailed = true;
    updateLifecycle();
}

// ---- control channel ----

void ViewerSession::wireControlChannel(DataChannel *channel)
{
    connect(channel, &DataChannel::stateChanged, this, [this](DataChannelState state) {
        if (state != DataChannelState::Open)
            return;
        setStatus(QStringLiteral("checking host access…"));
        // hello goes before auth. m_mode and the password are read now, not when the handler was
        // connected, so what start() stored is what gets sent.
        ctrlSend(Json{{"type", "hello"}, {"mode", utf8(m_mode)}});
        sendAuth(m_mode, m_unattendedPassword);
        // In approval mode the wait is for a person at the host; in unattended mode it is for the
        // password check.
        setAccess(m_mode == approvalMode ? Access::WaitingApproval : Access::Checking);
    });
    connect(channel, &DataChannel::textMessage, this, &ViewerSession::onControl);
}

void ViewerSession::onControl(const QByteArray &text)
{
    // One message may carry several of the keys below, and each block runs in turn, so the last
    // one that applies wins. {"type":"approved","control":true} sets ViewOnly and then InControl.
    // Control has to stay last, as setAccess() takes no change after it.
    const Json message = decodeObject(text.toStdString());
    if (!message.is_object())
        return;
    // Monitor messages stop here, so that an "ok" in one of them is not read as the viewer being
    // let in.
    if (const Json *type = member(message, "type");
        type && type->is_string() && (*type == "monitor:list" || *type == "monitor:result"))
        return;

    if (const Json *allowed = member(message, "unattendedAllowed");
        allowed && m_mode == unattendedMode && allowed->is_boolean() && !allowed->get<bool>()) {
        // Changed before the new request goes out; a repeated "unattendedAllowed": false then
        // fails the mode test above and sends no further auth.
        m_mode = approvalMode;
        dropPassword();
        setStatus(QStringLiteral("unattended not allowed — requesting approval…"));
        sendAuth(approvalMode, std::nullopt);
        setAccess(Access::UnattendedRefused);
    }

    if (const Json *reason = member(message, "reason"); reason && reason->is_string()) {
        // A wrong password sends nothing new and leaves the mode as it is, whereas the two reasons
        // below fall back to approval with a fresh auth message.
        if (*reason == "wrong-password") {
            dropPassword();
            setStatus(QStringLiteral("wrong password"));
            setAccess(Access::WrongPassword);
        } else if (*reason == "unattended-not-allowed" || *reason == "password-failed-fallback") {
            m_mode = approvalMode;
            dropPassword();
            setStatus(QStringLiteral("password failed — waiting for approval…"));
            sendAuth(approvalMode, std::nullopt);
            setAccess(Access::UnattendedRefused);
        }
    }
    // What the host says of the viewer being let in changes only the access shown.
    if (const Json *type = member(message, "type"); type && type->is_string()) {
        if (*type == "approved")
            setAccess(Access::ViewOnly);
        else if (*type == "denied")
            setAccess(Access::Denied);
    }
    if (const Json *ok = member(message, "ok"); ok && ok->is_boolean() && ok->get<bool>())
        setAccess(Access::ViewOnly);

    // Only a JSON true counts; the number 1 or the text "true" grants nothing.
    const auto isTrue = [&](const char *key) {
        const Json *v = member(message, key);
        return v && v->is_boolean() && v->get<bool>();
    };
    if (isTrue("controlGranted") || isTrue("control")) {
        // hasControl is what PasteTyper::inputAllowed() asks for. Neither it nor InControl is
        // withdrawn by a later "denied".
        setHasControl();
        setAccess(Access::InControl);
    }
}

void ViewerSession::sendAuth(const QString &mode, const std::optional<QString> &password)
{
    // A missing password is sent as an empty text, so the message has the same five fields in both
    // modes.
    setStatus(mode == approvalMode ? QStringLiteral("waiting for host to allow…") : QStringLiteral("authenticating…"));
    ctrlSend(Json{{"type", "auth"},
                  {"mode", utf8(mode)},
                  {"password", utf8(password.value_or(QString()))},
                  {"email", utf8(m_email)},
                  {"location", utf8(m_location)}});
}

void ViewerSession::ctrlSend(const Json &message)
{
    // Messages are dropped, not queued, while the channel is not open.
    if (!m_controlChannel || m_controlChannel->state() != DataChannelState::Open)
        return;
    try {
        m_controlChannel->sendText(QByteArray::fromStdString(message.dump()));
    } catch (...) {
    }
}

// The host's reply, if there is one, comes through onControl() as "controlGranted" or "control".
void ViewerSession::requestControl() { ctrlSend(Json{{"type", "control-request"}}); }

// ---- input ----

void ViewerSession::sendInput(const Json &message)
{
    // Input made before the channel opens is lost on purpose of this test rather than replayed
    // late, when the remote screen may have changed.
    if (!m_inputChannel || m_inputChannel->state() != DataChannelState::Open)
        return;
    try {
        m_inputChannel->sendText(QByteArray::fromStdString(message.dump()));
    } catch (...) {
    }
}

// The coordinates go out as given, with no scaling or clamping here.
void ViewerSession::sendMove(double x, double y) { sendInput(Json{{"t", "move"}, {"x", x}, {"y", y}}); }

void ViewerSession::sendDown(const QString &btn) { sendInput(Json{{"t", "down"}, {"btn", utf8(btn)}}); }

void ViewerSession::sendUp(const QString &btn) { sendInput(Json{{"t", "up"}, {"btn", utf8(btn)}}); }

void ViewerSession::sendScroll(int dy) { sendInput(Json{{"t", "scroll"}, {"dy", dy}}); }

void ViewerSession::sendKey(const QString &key, const QStringList &mods)
{
    // Made an array explicitly so that no modifiers gives [] and not null: PasteTyper's
    // sendKey("Enter", {}) sends "mods":[].
    Json list = Json::array();
    for (const auto &m : mods)
        list.push_back(utf8(m));
    sendInput(Json{{"t", "key"}, {"key", utf8(key)}, {"mods", list}});
}

// Both halves of a surrogate pair must come in one call, as PasteTyper sends them, because a lone
// half has no UTF-8 form.
void ViewerSession::sendType(const QString &text) { sendInput(Json{{"t", "type"}, {"text", utf8(text)}}); }

void ViewerSession::sendCombo(const QString &name) { sendInput(Json{{"t", "combo"}, {"name", utf8(name)}}); }

// Sent as one named combination, not as a key with modifiers, so it is the host that carries out
// the whole sequence.
void ViewerSession::sendCtrlAltDel() { sendCombo(QStringLiteral("cad")); }

} // namespace kestrove
