// Responses of the service API: the input is the whole HTTP response (status line, headers,
// body) that a loopback HTTPS server sends to one API call; the first byte picks the call.

#include "fuzz_common.h"
#include "service/kestrove_api.h"
#include "service/settings.h"
#include "support/test_env.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Answers every request, once its head has come, with `response` and closes.
class RawHttpsServer : public QTcpServer {
public:
    RawHttpsServer()
    {
        const auto &certs = kestrove::test::TestCerts::get();
        m_cert = QSslCertificate(readAll(certs.serverPem()));
        m_key = QSslKey(readAll(certs.serverKey()), QSsl::Rsa);
        listen(QHostAddress::LocalHost, 0);
    }
    QByteArray response;

protected:
    void incomingConnection(qintptr fd) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(fd);
        socket->setLocalCertificate(m_cert);
        socket->setPrivateKey(m_key);
        auto *request = new QByteArray;
        connect(socket, &QObject::destroyed, [request] { delete request; });
        connect(socket, &QIODevice::readyRead, socket, [this, socket, request] {
            *request += socket->readAll();
            const qsizetype end = request->indexOf("\r\n\r\n");
            if (end < 0 || request->isEmpty())
                return;
            // The body is short JSON; wait for it by its length.
            const qsizetype lengthAt = request->toLower().indexOf("content-length:");
            const int length = lengthAt < 0 ? 0 : request->mid(lengthAt + 15, 8).trimmed().split('\r').first().toInt();
            if (request->size() < end + 4 + length)
                return;
            request->clear();
            request->append("x"); // answered
            socket->write(response);
            socket->disconnectFromHost();
        });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_cert;
    QSslKey m_key;
};

RawHttpsServer *server;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrove::fuzz::initApplication(argc, argv);
    kestrove::test::trustTestCa();
    server = new RawHttpsServer;
    kestrove::Settings s = kestrove::Settings::defaults();
    s.serviceBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(server->serverPort());
    kestrove::Settings::setCurrent(s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    server->response = kestrove::fuzz::bytes(data + 1, size - 1);
    kestrove::KestroveApi api;
    // Every refusal is a thrown text; only crashes, hangs and sanitizer reports count.
    using kestrove::fuzz::runToEnd;
    switch (data[0] % 4) {
    case 0:
        runToEnd(api.login(QStringLiteral("a@x.test"), QStringLiteral("pw")));
        break;
    case 1:
        runToEnd(api.loginWithGoogle(QStringLiteral("credential")));
        break;
    case 2:
        runToEnd(api.lookupHostId(QStringLiteral("123456789")));
        break;
    default:
        runToEnd(api.connectToken(QStringLiteral("h-1")));
        break;
    }
    return 0;
}
