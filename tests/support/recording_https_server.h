#pragma once

// A raw HTTPS/1.1 server on 127.0.0.1 for client tests: records every request exactly
// (method, target, header lines in order, body bytes) and answers with the raw bytes a
// test chose, so repeated headers, charsets and odd statuses can be served as they are.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslServer>
#include <functional>

namespace kestrove::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers; // names as sent
    QByteArray body;
    QList<QByteArray> headerValues(const QByteArray &name) const; // case-insensitive
    QList<QByteArray> headerNames() const;
};

struct CannedResponse {
    QByteArray raw;   // status line, headers and body, as sent
    int delayMs = 0;  // wait this long before answering
};

class RecordingHttpsServer : public QObject {
    Q_OBJECT
public:
    explicit RecordingHttpsServer(QObject *parent = nullptr);
    quint16 port() const { return m_port; }
    QString baseUrl() const;

    // Answers are taken in request order; without one, a 500 goes out.
    void enqueue(const CannedResponse &response) { m_queue.append(response); }
    void enqueue(const QByteArray &raw) { enqueue(CannedResponse{raw, 0}); }

    QList<RecordedRequest> requests;

    // A raw response with Content-Length and Connection: close added.
    static QByteArray response(int status, const QList<QPair<QByteArray, QByteArray>> &headers,
                               const QByteArray &body);

private:
    QSslServer m_server;
    quint16 m_port = 0;
    QList<CannedResponse> m_queue;
};

} // namespace kestrove::test
