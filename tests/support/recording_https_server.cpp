/*
 * Serves HTTPS on a loopback port, stores each complete request and replies with the next queued
 * response. Bytes gather in a buffer per connection until the header block and the announced body
 * are there; the request is then recorded before its answer is scheduled. Each answer closes its
 * connection, so a client needs a new one for its next request.
 */
#include "recording_https_server.h"

#include "test_env.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace kestrove::test {

// Repeated headers give several values, in the order they were sent; a header that is absent gives
// an empty list.
QList<QByteArray> RecordedRequest::headerValues(const QByteArray &name) const
{
    QList<QByteArray> out;
    for (const auto &[n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            out.append(v);
    return out;
}

QList<QByteArray> RecordedRequest::headerNames() const
{
    QList<QByteArray> out;
    for (const auto &h : headers)
        out.append(h.first);
    return out;
}

namespace {
QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}
} // namespace

RecordingHttpsServer::RecordingHttpsServer(QObject *parent) : QObject(parent)
{
    const auto &certs = TestCerts::get();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate(readAll(certs.serverPem()), QSsl::Pem));
    conf.setPrivateKey(QSslKey(readAll(certs.serverKey()), QSsl::Rsa, QSsl::Pem));
    // Clients are not asked for a certificate.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(conf);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (auto *socket = m_server.nextPendingConnection()) {
            // The shared buffer belongs to this connection's handler, so requests that arrive in
            // pieces on several sockets do not mix.
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                RecordedRequest req;
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                req.method = first.value(0);
                req.target = first.value(1);
                qsizetype length = 0;
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    // Splitting at the newline leaves the carriage return on the line, so it is
                    // cut here.
                    const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
                    const qsizetype colon = line.indexOf(':');
                    if (colon <= 0)
                        continue;
                    const QByteArray name = line.left(colon);
                    const QByteArray value = line.mid(colon + 1).trimmed();
                    req.headers.append({name, value});
                    if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                        length = value.toLongLong();
                }
                // With the header block ending at byte 80 and a Content-Length of 10, 80 + 4 + 10
                // = 94 bytes are needed. Until then the handler returns and parses the whole
                // buffer again when more arrives. Without a Content-Length the body counts as
                // empty.
                if (buffer->size() < end + 4 + length)
                    return;
                req.body = buffer->mid(end + 4, length);
                buffer->clear();
                requests.append(req);
                const CannedResponse answer = m_queue.isEmpty()
                    ? CannedResponse{response(500, {}, "no canned response"), 0}
                    : m_queue.takeFirst();
                // The socket is the timer's context object, so a client that hangs up during the
                // delay cancels the answer along with the socket.
                QTimer::singleShot(answer.delayMs, socket, [socket, raw = answer.raw] {
                    socket->write(raw);
                    socket->disconnectFromHost();
                });
            });
        }
    });
    // Port 0 lets the system pick a free port, which baseUrl then reports.
    m_server.listen(QHostAddress::LocalHost, 0);
    m_port = m_server.serverPort();
}

QString RecordingHttpsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

QByteArray RecordingHttpsServer::response(int status, const QList<QPair<QByteArray, QByteArray>> &headers,
                                          const QByteArray &body)
{
    QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    for (const auto &[n, v] : headers)
        raw += n + ": " + v + "\r\n";
    raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return raw;
}

} // namespace kestrove::test
