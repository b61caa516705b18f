// The signaling socket on QWebSocket. TLS trust comes from the process's default SSL
// configuration, which holds the settings' extra CA certificates.
#include "net/signaling_socket.h"

#include "core/trusted_roots.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <qcoro/qcorosignal.h>

namespace kestrove {
namespace {

// A server that takes the connection and then says nothing must not hold a session forever:
// the opening handshake (TCP, TLS, upgrade) and the close each have a limit.
constexpr int openLimitMs = 10000;
constexpr int closeLimitMs = 2000;

class QtSignalingSocket : public SignalingSocket {
public:
    QtSignalingSocket()
    {
        connect(&m_ws, &QWebSocket::connected, this, &QtSignalingSocket::onConnected);
        connect(&m_ws, &QWebSocket::disconnected, this, &QtSignalingSocket::endLater);
        connect(&m_ws, &QWebSocket::textMessageReceived, this, &SignalingSocket::textFrame);
        connect(&m_ws, &QWebSocket::binaryMessageReceived, this, &SignalingSocket::binaryFrame);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
        connect(&m_ws, &QWebSocket::errorOccurred, this,
#else
        connect(&m_ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
#endif
                [this](QAbstractSocket::SocketError) {
                    emit errorOccurred(m_ws.errorString());
                    // A failed open may never report a disconnection of its own.
                    endLater();
                });
        m_openTimer.setSingleShot(true);
        connect(&m_openTimer, &QTimer::timeout, this, [this] {
            abortNow(QStringLiteral("the signaling server did not answer within %1 s").arg(openLimitMs / 1000));
        });
        m_closeTimer.setSingleShot(true);
        connect(&m_closeTimer, &QTimer::timeout, this, [this] { abortNow({}); });
    }

    ~QtSignalingSocket() override
    {
        // No signal may leave a half-destroyed object.
        m_ws.disconnect(this);
        m_ws.abort();
    }

    void open(const QUrl &url) override
    {
        if (m_opened)
            return;
        m_opened = true;
        m_openTimer.start(openLimitMs);
        QFuture<void> roots = trustedRootsReady();
        if (roots.isFinished()) {
            m_ws.open(url);
            return;
        }
        // The roots are still being loaded at start: a handshake now would lack them.
        roots.then(QCoreApplication::instance(), [self = QPointer<QtSignalingSocket>(this), url] {
            if (self && !self->m_ended && !self->m_aborted)
                self->m_ws.open(url);
        });
    }

    void sendText(const QString &text) override
    {
        if (m_sendClosed)
            return;
        if (m_ws.state() == QAbstractSocket::ConnectedState)
            m_ws.sendTextMessage(text);
        else
            m_pending.append(text);
    }

    QCoro::Task<> close() override
    {
        if (!m_sendClosed) {
            m_sendClosed = true;
            if (m_ws.state() == QAbstractSocket::ConnectedState)
                m_ws.close();
            else if (!m_opened)
                finish();
            // Still connecting: what is held goes out first, then the close (onConnected).
            if (!m_ended)
                m_closeTimer.start(closeLimitMs);
        }
        if (!m_ended)
            co_await qCoro(static_cast<SignalingSocket *>(this), &SignalingSocket::ended);
    }

private:
    void onConnected()
    {
        m_openTimer.stop();
        const QStringList pending = std::exchange(m_pending, {});
        for (const auto &text : pending)
            m_ws.sendTextMessage(text);
        if (m_sendClosed)
            m_ws.close();
    }

    // QWebSocket reports a refused connection as disconnected first and error second; ending
    // one event-loop pass later puts the error ahead of the end.
    void endLater()
    {
        QMetaObject::invokeMethod(this, &QtSignalingSocket::finish, Qt::QueuedConnection);
    }

    // Drops the connection without waiting for the server; a non-empty `error` is reported
    // first, as any other failure is. The end follows in a later pass, as it does elsewhere.
    void abortNow(const QString &error)
    {
        if (m_ended || m_aborted)
            return;
        m_aborted = true;
        m_ws.disconnect(this);
        m_ws.abort();
        if (!error.isEmpty())
            emit errorOccurred(error);
        endLater();
    }

    void finish()
    {
        if (m_ended || (m_opened && !m_aborted && m_ws.state() != QAbstractSocket::UnconnectedState))
            return;
        m_ended = true;
        m_openTimer.stop();
        m_closeTimer.stop();
        m_sendClosed = true;
        m_pending.clear();
        emit ended();
    }

    QWebSocket m_ws;
    QTimer m_openTimer;
    QTimer m_closeTimer;
    QStringList m_pending;
    bool m_opened = false;
    bool m_aborted = false;
    bool m_sendClosed = false;
    bool m_ended = false;
};

class QtSignalingSocketFactory : public SignalingSocketFactory {
public:
    std::unique_ptr<SignalingSocket> create() override { return std::make_unique<QtSignalingSocket>(); }
};

} // namespace

SignalingSocketFactory &SignalingSocketFactory::real()
{
    static QtSignalingSocketFactory factory;
    return factory;
}

} // namespace kestrove
