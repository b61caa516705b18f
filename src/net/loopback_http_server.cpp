/*
 * Answers one HTTP request per connection on the loopback interface. listen() binds the port with
 * accepting paused, and start() supplies the handler and resumes it. Each accepted socket gets a
 * Connection record, which socket signals move from ReadingHead through Writing to Closing by way
 * of onReadable(), respond() and onBytesWritten(). Records live in m_connections until drop()
 * removes and frees them, so code that may have triggered drop() must not touch its record again.
 */
#include "net/loopback_http_server.h"

#include "core/errors.h"

#include <QTcpSocket>
#include <cstring>

namespace kestrove {

struct LoopbackHttpServer::Connection {
    enum State { ReadingHead, Writing, Closing };
    QTcpSocket *socket = nullptr;
    State state = ReadingHead;
    QByteArray head;
    // Response bytes not yet reported as written; the response counts as sent once this reaches
    // zero.
    qint64 toWrite = 0;
    std::function<void()> onSent;
};

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 400: return QByteArrayLiteral("Bad Request");
    case 404: return QByteArrayLiteral("Not Found");
    case 500: return QByteArrayLiteral("Internal Server Error");
    default: return QByteArrayLiteral("Status");
    }
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    }
    return true;
}

// The end of the head ("\r\n\r\n", or bare "\n\n" from lax clients), or -1.
qsizetype headEnd(const QByteArray &buffer)
{
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    if (crlf < 0)
        return lf < 0 ? -1 : lf + 2;
    // Whichever blank line comes first ends the head: in "A\n\nB\r\n\r\n" lf is 1 and crlf is 4,
    // so the result is 3.
    if (lf < 0 || crlf < lf)
        return crlf + 4;
    return lf + 2;
}

LoopbackHttpServer::Request parseRequestLine(const QByteArray &head)
{
    QByteArray line = head.left(head.indexOf('\n'));
    if (line.endsWith('\r'))
        line.chop(1);
    const QList<QByteArray> parts = line.split(' ');
    // Parts are split at single spaces, so "GET  / HTTP/1.1" with a doubled space gives four parts
    // and an empty Request, which the handler still receives.
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || !parts[2].startsWith("HTTP/1."))
        return {};
    for (char c : parts[1])
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
            return {};
    return {parts[0], parts[1]};
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::acceptPending);
}

LoopbackHttpServer::~LoopbackHttpServer() { close(); }

quint16 LoopbackHttpServer::listen()
{
    if (!m_server.listen(QHostAddress(QHostAddress::LocalHost), 0))
        throw PlatformError(m_server.errorString());
    m_server.pauseAccepting();
    m_port = m_server.serverPort();
    return m_port;
}

void LoopbackHttpServer::start(Handler handler)
{
    m_handler = std::move(handler);
    if (m_server.isListening())
        m_server.resumeAccepting();
}

void LoopbackHttpServer::stopDelivering()
{
    m_handler = nullptr;
}

void LoopbackHttpServer::close()
{
    m_handler = nullptr;
    m_server.close();
    while (!m_connections.isEmpty())
        drop(m_connections.first());
}

void LoopbackHttpServer::acceptPending()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        if (m_connections.size() >= maxConnections) {
            // Stays the choice when no connection is still reading its head.
            Connection *victim = m_connections.first();
            for (Connection *c : std::as_const(m_connections)) {
                if (c->state == Connection::ReadingHead) {
                    victim = c;
                    break;
                }
            }
            drop(victim);
        }
        auto *c = new Connection;
        c->socket = socket;
        // Caps what Qt buffers from a client that sends more than it should.
        socket->setReadBufferSize(16 * 1024);
        m_connections.append(c);
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadable(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c](qint64 n) { onBytesWritten(c, n); });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] { drop(c); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, c] {
            if (c->state != Connection::Closing)
                drop(c);
        });
        // Bytes that came before readyRead was connected may not be signalled again. The call can
        // free c, so it comes last.
        if (socket->bytesAvailable() > 0)
            onReadable(c);
    }
}

void LoopbackHttpServer::onReadable(Connection *c)
{
    if (c->state != Connection::ReadingHead) {
        c->socket->skip(c->socket->bytesAvailable()); // a body nobody reads
        return;
    }
    // Caps the buffer at 32768 + 4 = 32772 bytes. Above 32768 with no end found, respond() takes
    // over and reading stops, so the amount asked for here is at least 4.
    c->head += c->socket->read(maxHeadBytes + 4 - c->head.size());
    const qsizetype end = headEnd(c->head);
    if (end >= 0)
        respond(c, parseRequestLine(c->head.left(end)));
    else if (c->head.size() > maxHeadBytes)
        respond(c, Request{});
}

void LoopbackHttpServer::respond(Connection *c, const Request &request)
{
    // After stopDelivering() a finished head gets no reply; its connection is just dropped.
    if (!m_handler) {
        drop(c);
        return;
    }
    c->head.clear();
    // From here on onReadable() discards input, so a body or a second request cannot trigger
    // another answer.
    c->state = Connection::Writing;
    // The handler is called through a copy: it may stop delivery while it runs.
    const Handler handler = m_handler;
    Response response = handler(request);
    c->onSent = std::move(response.onSent);
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
                     + "\r\nContent-Type: " + response.contentType
                     + "\r\nContent-Length: " + QByteArray::number(response.body.size())
                     + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + response.body;
    // Must be set before write() and flush(), since bytesWritten can arrive during the flush and
    // counts down from this total.
    c->toWrite = bytes.size();
    c->socket->skip(c->socket->bytesAvailable());
    QTcpSocket *socket = c->socket;
    socket->write(bytes);
    // Into the system's buffer now: when the client has already shut its sending side, the
    // socket closes on the next read and would drop what it still holds. This may end the
    // connection (and free c).
    socket->flush();
}

void LoopbackHttpServer::onBytesWritten(Connection *c, qint64 n)
{
    if (c->state != Connection::Writing)
        return;
    // A response may drain in steps: 300 bytes reported as 200 and then 100 leave 100, then 0.
    c->toWrite -= n;
    if (c->toWrite > 0)
        return;
    // Set before disconnecting, so that the errorOccurred handler leaves the connection alone
    // while it closes; the disconnected signal then drops it.
    c->state = Connection::Closing;
    const std::function<void()> onSent = std::move(c->onSent);
    // May end the connection (and drop c) at once when nothing is left to flush.
    c->socket->disconnectFromHost();
    if (onSent)
        onSent();
}

void LoopbackHttpServer::drop(Connection *c)
{
    // Compares pointers without reading through c, so a connection already dropped is ignored.
    const qsizetype i = m_connections.indexOf(c);
    if (i < 0)
        return;
    m_connections.removeAt(i);
    QTcpSocket *socket = c->socket;
    // Comes before abort(), which can emit disconnected and so call drop() again for the same
    // record.
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // Deferred because drop() may be running inside one of this socket's own signals.
    socket->deleteLater();
    delete c;
}

} // namespace kestrove
