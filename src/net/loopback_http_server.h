#pragma once

// A one-purpose HTTP/1.x listener on 127.0.0.1 for the browser sign-in callback: one request
// per connection, answered and closed. Anything on this port can come from any local process
// or web page, so it reads only the request head, and that capped; it never buffers a body.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

namespace kestrove {

class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        // The request-target exactly as sent; empty when the request line or head was unreadable.
        QByteArray target;
    };
    struct Response {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        // Runs once the whole response has been handed to the connection; not when the
        // client went away first or the server was closed.
        std::function<void()> onSent;
    };
    using Handler = std::function<Response(const Request &)>;

    // A request head larger than this is answered as unreadable.
    static constexpr qsizetype maxHeadBytes = 32 * 1024;
    // Beyond this many open connections the oldest one still sending its head is dropped,
    // so idle or slow clients cannot shut out the browser.
    static constexpr int maxConnections = 64;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // Binds 127.0.0.1 on a port the system picks and returns it. Connections wait in the
    // backlog until start(). Throws PlatformError when binding fails.
    quint16 listen();
    quint16 port() const { return m_port; }
    bool isListening() const { return m_server.isListening(); }

    // Delivers every complete request head to `handler` from now on, each on its own.
    void start(Handler handler);
    // No further requests reach the handler; connections already answered still finish.
    void stopDelivering();
    // Closes the port and drops every connection at once. No callback runs afterwards.
    // Never call it (or delete the server) from inside the handler or an onSent.
    void close();

    int connectionCount() const { return int(m_connections.size()); }

private:
    struct Connection;
    void acceptPending();
    void onReadable(Connection *c);
    void respond(Connection *c, const Request &request);
    void onBytesWritten(Connection *c, qint64 n);
    void drop(Connection *c);

    QTcpServer m_server;
    quint16 m_port = 0;
    Handler m_handler;
    QList<Connection *> m_connections; // oldest first
};

} // namespace kestrove
