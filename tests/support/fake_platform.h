#pragma once

// Fakes of the WebRTC stack and the signaling socket for session tests. Every fake writes
// what is done to it into one shared log, in order ("pc.createOffer", "input.send {...}",
// "ws.open wss://..."), and lets the test fire the stack's events in any order.
//
// The steps that wait can be held at a Gate. Gates belong to the factory, which outlives the
// session, so a test can destroy a session in the middle of a wait and then let the wait end.

#include "net/signaling_socket.h"
#include "streaming/webrtc/webrtc.h"
#include "session/viewer_session.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>

namespace kestrove::test {

class Gate : public QObject {
    Q_OBJECT
public:
    bool held = false;
    QCoro::Task<> pass();
    void release();
signals:
    void released();
};

class FakeDataChannel : public DataChannel {
    Q_OBJECT
public:
    FakeDataChannel(QString label, QStringList *log, QObject *parent);
    QString label() const override { return m_label; }
    DataChannelState state() const override { return m_state; }
    void sendText(const QByteArray &utf8) override;
    QCoro::Task<> close() override;

    // The stack's events.
    void setState(DataChannelState state);
    void receiveText(const QByteArray &utf8) { emit textMessage(utf8); }
    void receiveBinary(const QByteArray &data) { emit binaryMessage(data); }

    QList<QByteArray> sent;
    bool refuseClose = false;

    // What the stack would report as waiting to go out; drain() empties it as the stack would.
    quint64 buffered = 0;
    quint64 lowThreshold = 0;
    quint64 bufferedAmount() const override { return buffered; }
    void setBufferedAmountLowThreshold(quint64 bytes) override { lowThreshold = bytes; }
    void drain()
    {
        buffered = 0;
        emit bufferedAmountLow();
    }

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    QString m_label;
    QStringList *m_log;
    DataChannelState m_state = DataChannelState::Connecting;
};

class FakeMediaStream : public MediaStream {
    Q_OBJECT
public:
    FakeMediaStream(QString id, QObject *parent) : MediaStream(parent), m_id(std::move(id)) {}
    QString id() const override { return m_id; }

private:
    QString m_id;
};

class FakeRenderer : public VideoRenderer {
    Q_OBJECT
public:
    FakeRenderer(QStringList *log, const QStringList *refuse) : m_log(log), m_refuse(refuse) {}
    QCoro::Task<> initialize() override;
    void setSource(MediaStream *stream) override;
    void setVideoSink(QVideoSink *) override {}
    void setImageSize(QSize) override {}
    QImage takeImage(QRegion * = nullptr) override { return {}; }
    QSizeF frameSize() const override { return {}; }
    VideoFrameStats frameStats() const override { return {}; }
    QCoro::Task<> dispose() override;

private:
    QStringList *m_log;
    const QStringList *m_refuse;
};

class FakeWebRtcFactory;

class FakePeerConnection : public PeerConnection {
    Q_OBJECT
public:
    FakePeerConnection(FakeWebRtcFactory *factory, QStringList *log);
    QCoro::Task<DataChannel *> createDataChannel(QString label, DataChannelInit init) override;
    QCoro::Task<> addRecvOnlyVideoTransceiver() override;
    QCoro::Task<SessionDescription> createOffer() override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addIceCandidate(IceCandidate candidate) override;
    PeerConnectionState connectionState() const override { return m_state; }
    QCoro::Task<> close() override;

    FakeDataChannel *channel(const QString &label) const { return m_channels.value(label); }
    // The stack's events.
    void setState(PeerConnectionState state);
    void localCandidate(const IceCandidate &c) { emit iceCandidate(c); }
    void remoteTrack(const QString &kind, const QStringList &streamIds);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    FakeWebRtcFactory *m_factory;
    QStringList *m_log;
    QHash<QString, FakeDataChannel *> m_channels;
    PeerConnectionState m_state = PeerConnectionState::New;
};

class FakeWebRtcFactory : public WebRtcFactory {
public:
    explicit FakeWebRtcFactory(QStringList *log) : m_log(log) {}
    QCoro::Task<std::unique_ptr<PeerConnection>> createPeerConnection(QList<IceServer> iceServers) override;
    std::unique_ptr<VideoRenderer> createRenderer() override;

    // What the stack refuses, by step: "createPeerConnection", a channel label,
    // "addRecvOnlyVideoTransceiver", "createOffer", "setLocalDescription",
    // "setRemoteDescription", "addIceCandidate", and the closes: "<label>.close", "pc.close",
    // "ws.close", "renderer.dispose". The failure's text is "<step> refused".
    QStringList refuse;
    Gate createGate, offerGate, remoteGate, iceGate, closeGate;
    QList<IceServer> iceServers;
    QPointer<FakePeerConnection> pc;
    QPointer<FakeRenderer> renderer;

private:
    QStringList *m_log;
};

class FakeSignalingSocket : public SignalingSocket {
    Q_OBJECT
public:
    explicit FakeSignalingSocket(QStringList *log) : m_log(log) {}
    bool refuseClose = false;
    void open(const QUrl &url) override;
    void sendText(const QString &text) override;
    QCoro::Task<> close() override;

    // The server's side and the network.
    void serverText(const QString &text) { emit textFrame(text); }
    void serverBinary(const QByteArray &data) { emit binaryFrame(data); }
    void fail(const QString &text) { emit errorOccurred(text); }
    void end();

    QStringList sent;

private:
    QStringList *m_log;
    bool m_closed = false;
    bool m_ended = false;
};

class FakeSignalingFactory : public SignalingSocketFactory {
public:
    explicit FakeSignalingFactory(QStringList *log) : m_log(log) {}
    std::unique_ptr<SignalingSocket> create() override;
    QPointer<FakeSignalingSocket> socket;
    bool refuseClose = false;

private:
    QStringList *m_log;
};

// Both factories over one log, ready to hand to a session.
struct FakePlatform {
    QStringList log;
    FakeWebRtcFactory webrtc{&log};
    FakeSignalingFactory signaling{&log};
    SessionPlatform platform() { return SessionPlatform{&webrtc, &signaling}; }
    FakePeerConnection *pc() const { return webrtc.pc; }
    FakeSignalingSocket *ws() const { return signaling.socket; }
    FakeDataChannel *channel(const QString &label) const { return pc() ? pc()->channel(label) : nullptr; }
    // The log from entry `from` on.
    QStringList logSince(qsizetype from) const { return log.mid(from); }
};

} // namespace kestrove::test
