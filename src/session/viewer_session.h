#pragma once

#include "core/json.h"
#include "net/signaling_socket.h"
#include "streaming/webrtc/webrtc.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kestrove {

// The platform layers a session runs on; the defaults are the real ones.
struct SessionPlatform {
    WebRtcFactory *webrtc = &WebRtcFactory::real();
    SignalingSocketFactory *signaling = &SignalingSocketFactory::real();
};

// One remote-viewing session with one host, from start to dispose.
class ViewerSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool hasVideo READ hasVideo NOTIFY hasVideoChanged)
    Q_PROPERTY(bool hasControl READ hasControl NOTIFY hasControlChanged)
    Q_PROPERTY(kestrove::VideoRenderer *renderer READ renderer CONSTANT)
    Q_PROPERTY(Access access READ access NOTIFY accessChanged)
    Q_PROPERTY(Lifecycle lifecycle READ lifecycle NOTIFY lifecycleChanged)
    Q_PROPERTY(bool mediaUp READ mediaUp NOTIFY lifecycleChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)

public:
    // Where access stands, as the host's control messages tell it. Unlike the status text, which
    // any later event replaces, it changes only with the access negotiation.
    enum class Access {
        None,              // the control channel is not open yet
        Checking,          // unattended: password sent, no answer yet
        WaitingApproval,   // approval asked of the person at the host
        WrongPassword,     // until the host's next word on access
        UnattendedRefused, // unattended refused or the password failed; approval asked instead
        Denied,            // the person at the host refused
        ViewOnly,          // let in, without control
        InControl,         // control granted
    };
    Q_ENUM(Access)

    // What the session is doing, for the screens to decide from; the status text only reports
    // the last event. Media and signaling are judged apart, since either can go alone.
    enum class Lifecycle {
        Connecting,    // created or started: signaling and the offer under way
        Negotiating,   // the host's answer is applied; no media yet
        Live,          // media up, signaling up
        SignalingLost, // media up, signaling gone: picture and input still work
        MediaLost,     // media was up and the peer connection failed or closed
        Failed,        // never got media: start failed, or signaling or the peer connection went first
        Ended,         // disposal has begun
    };
    Q_ENUM(Lifecycle)

    explicit ViewerSession(QString email, SessionPlatform platform = {}, QObject *parent = nullptr);
    ~ViewerSession() override;

    QCoro::Task<> initRenderer();
    QCoro::Task<> start(Json tokenData, QString hostId, QString mode, std::optional<QString> password);
    QCoro::Task<> dispose();

    Q_INVOKABLE void requestControl();

    void sendInput(const Json &message);
    Q_INVOKABLE void sendMove(double x, double y);
    Q_INVOKABLE void sendDown(const QString &btn);
    Q_INVOKABLE void sendUp(const QString &btn);
    Q_INVOKABLE void sendScroll(int dy);
    void sendKey(const QString &key, const QStringList &mods);
    Q_INVOKABLE void sendType(const QString &text);
    Q_INVOKABLE void sendCombo(const QString &name);
    Q_INVOKABLE void sendCtrlAltDel();

    QString status() const { return m_status; }
    bool hasVideo() const { return m_hasVideo; }
    bool hasControl() const { return m_hasControl; }
    Access access() const { return m_access; }
    Lifecycle lifecycle() const { return m_lifecycle; }
    // Media up (Live or SignalingLost): input reaches the host.
    bool mediaUp() const { return m_lifecycle == Lifecycle::Live || m_lifecycle == Lifecycle::SignalingLost; }
    // The nine digits the user connected to, for the window title and a reconnect.
    QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &digits);
    // The access mode start was given (the session may since have fallen back to approval).
    const QString &startMode() const { return m_startMode; }
    // Why `start` failed (the text after "error: " in the status); none when it did not.
    const std::optional<QString> &startFailure() const { return m_startFailure; }
    VideoRenderer *renderer() const { return m_renderer.get(); }

    // Read-only views of the fields, for tests and the screens.
    const QString &email() const { return m_email; }
    const QString &location() const { return m_location; }
    const QString &mode() const { return m_mode; }
    const std::optional<QString> &target() const { return m_target; }
    const std::optional<QString> &viewerId() const { return m_viewerId; }
    const std::optional<QString> &unattendedPassword() const { return m_unattendedPassword; }
    bool disposed() const { return m_disposed; }
    PeerConnection *peerConnection() const { return m_peerConnection.get(); }
    DataChannel *inputChannel() const { return m_inputChannel; }
    DataChannel *controlChannel() const { return m_controlChannel; }
    DataChannel *dataChannel() const { return m_dataChannel; }
    SignalingSocket *signaling() const { return m_signaling.get(); }

signals:
    void statusChanged();
    void hasVideoChanged();
    void hasControlChanged();
    void accessChanged();
    void lifecycleChanged();
    void deviceIdChanged();

private:
    void setStatus(const QString &text);
    void showStatus();
    void sendWs(const Json &message);
    void openSignaling(Json plan, QString token, Json userKey);
    QCoro::Task<> makeOffer();
    void failStart(const QString &why);
    QCoro::Task<> onSignal(QString frame);
    QCoro::Task<> buildPeerConnection();
    void wireControlChannel(DataChannel *channel);
    void onControl(const QByteArray &text);
    void sendAuth(const QString &mode, const std::optional<QString> &password);
    void ctrlSend(const Json &message);
    void onTrack(const MediaTrack &track, const QList<QPointer<MediaStream>> &streams);
    void onConnectionState(PeerConnectionState state);
    void setHasVideo();
    void setHasControl();
    void setAccess(Access access);
    void updateLifecycle();
    // A password the host refused is not kept, so that no reconnect sends it again.
    void dropPassword() { m_unattendedPassword.reset(); }

    SessionPlatform m_platform;
    QString m_email;
    QString m_location;
    std::unique_ptr<VideoRenderer> m_renderer;
    QString m_status;      // what is shown: derived from the last event's text, the lifecycle and access
    QString m_eventStatus; // the text the last event set
    QString m_mediaFailure;
    bool m_hasVideo = false;
    bool m_hasControl = false;
    Access m_access = Access::None;
    Lifecycle m_lifecycle = Lifecycle::Connecting;
    // What the lifecycle is derived from.
    bool m_startFailed = false;
    std::optional<QString> m_startFailure;
    bool m_negotiationFailed = false; // the host's answer could not be applied
    bool m_signalingLost = false;
    bool m_answered = false;
    bool m_mediaArrived = false;
    bool m_mediaFailed = false;
    QString m_deviceId;
    QString m_startMode;
    std::unique_ptr<SignalingSocket> m_signaling;
    std::unique_ptr<PeerConnection> m_peerConnection;
    QPointer<DataChannel> m_inputChannel;
    QPointer<DataChannel> m_controlChannel;
    QPointer<DataChannel> m_dataChannel;
    std::optional<QString> m_target;
    std::optional<QString> m_viewerId;
    QString m_mode;
    std::optional<QString> m_unattendedPassword;
    bool m_disposed = false;
    // Set by dispose once the renderer and the observables are released; late events then
    // leave them alone.
    bool m_rendererReleased = false;
    bool m_observablesReleased = false;
};

} // namespace kestrove
