#pragma once

// A WebSocket client over TLS whose sending side holds messages written before the
// connection is up and sends them in order once it is. Events come on the Qt main thread.

#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kestrove {

class SignalingSocket : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts connecting and returns at once.
    virtual void open(const QUrl &url) = 0;
    // Queues one text frame; silently ignored once the sending side is closed.
    virtual void sendText(const QString &text) = 0;
    // Closes the connection (no close code or reason); completes once it has ended.
    virtual QCoro::Task<> close() = 0;

signals:
    void textFrame(const QString &text);
    void binaryFrame(const QByteArray &data);
    // An error, a failed connection among them; listening goes on.
    void errorOccurred(const QString &text);
    // The incoming side has ended. Emitted once.
    void ended();
};

class SignalingSocketFactory {
public:
    virtual ~SignalingSocketFactory() = default;
    virtual std::unique_ptr<SignalingSocket> create() = 0;
    static SignalingSocketFactory &real();
};

} // namespace kestrove
