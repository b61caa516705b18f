// The real signaling socket against a real WSS server on loopback, and a session on it when
// the server cannot be reached.

#include "net/signaling_socket.h"
#include "service/settings.h"
#include "session/viewer_session.h"
#include "support/await.h"
#include "support/fake_platform.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// A WSS server that logs what each connection brings, in order: "open", "text:...", "closed".
class WssServer : public QObject {
public:
    // Loads server.pem and server.key from certDir and is listening by the time the constructor
    // returns, so url() can be used at once.
    explicit WssServer(const QString &certDir)
        : m_server(QStringLiteral("test"), QWebSocketServer::SecureMode)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(readAll(certDir + "/server.pem")));
        tls.setPrivateKey(QSslKey(readAll(certDir + "/server.key"), QSsl::Rsa));
        // Applies to this server's view of its clients, which have no certificate to show. The
        // client still verifies the server.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        // Port 0 lets the system choose a free port, so several servers can run side by side;
        // url() reads the chosen one back.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            // One signal may stand for more than one waiting connection, so the queue is emptied
            // each time.
            while (QWebSocket *s = m_server.nextPendingConnection()) {
                // Takes ownership from m_server, so the pointers in clients last as long as this
                // object, also after a connection has closed.
                s->setParent(this);
                clients.append(s);
                log << "open";
                connect(s, &QWebSocket::textMessageReceived, this, [this](const QString &t) { log << "text:" + t; });
                connect(s, &QWebSocket::disconnected, this, [this] { log << "closed"; });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(m_server.serverPort())); }

    QStringList log;
    QList<QWebSocket *> clients;

private:
    QWebSocketServer m_server;
};

// A server that takes connections and then stops answering at one point of the exchange:
// before TLS, before the WebSocket upgrade, or at the close (it answers the upgrade and then
// reads and ignores everything). It logs "connected" and "gone" per connection.
class SilentServer : public QTcpServer {
public:
    enum Silence { BeforeTls, BeforeUpgrade, AtClose };
    SilentServer(Silence silence, const QString &certDir) : m_silence(silence), m_certDir(certDir)
    {
        listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(serverPort())); }
    QStringList log;

protected:
    // Replaces QTcpServer's own handling, which would make a plain QTcpSocket and queue it. The
    // raw descriptor is needed to put a QSslSocket on it.
    void incomingConnection(qintptr fd) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(fd);
        // Logged on the bare TCP connection, before any TLS, so "connected" says nothing about a
        // handshake.
        log << "connected";
        connect(socket, &QAbstractSocket::disconnected, this, [this] { log << "gone"; });
        // The socket stays open and the client's first TLS message is never answered.
        if (m_silence == BeforeTls)
            return;
        socket->setLocalCertificate(QSslCertificate(readAll(m_certDir + "/server.pem")));
        socket->setPrivateKey(QSslKey(readAll(m_certDir + "/server.key"), QSsl::Rsa));
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(socket, &QIODevice::readyRead, this, [this, socket] {
            // The request may come in pieces, so it is gathered until the blank line that ends the
            // HTTP headers.
            m_request += socket->readAll();
            // BeforeUpgrade leaves here each time and so never answers. In AtClose, m_upgraded
            // lets one answer out; later bytes, the client's close frame among them, are read and
            // get no reply.
            if (m_silence != AtClose || m_upgraded || !m_request.contains("\r\n\r\n"))
                return;
            m_upgraded = true;
            QByteArray key;
            for (const QByteArray &line : m_request.split('\n')) {
                // Header names ignore case, so the line is lowered for the comparison, but the key
                // is cut from the original line because its case matters. "sec-websocket-key:" is
                // 18 characters long; trimmed() drops the space after it and the '\r' left by
                // splitting at '\n'.
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(18).trimmed();
            }
            // The WebSocket handshake asks for this value: the key with a fixed GUID appended,
            // hashed with SHA-1 and written in base64. A client refuses the upgrade if it does not
            // match.
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
            socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            log << "upgraded";
        });
        // Comes after the certificate, key and verify mode, since the handshake started here uses
        // them.
        socket->startServerEncryption();
    }

private:
    Silence m_silence;
    QString m_certDir;
    // This and m_upgraded belong to the server, not to one connection, so an AtClose server
    // answers a single upgrade in its life. Tests make a new server for each such client.
    QByteArray m_request;
    bool m_upgraded = false;
};

// What a signaling socket reports, in order.
QStringList *record(SignalingSocket *socket)
{
    // The list belongs to the socket and is deleted with it, so the returned pointer may be read
    // only while the socket lives.
    auto *events = new QStringList;
    QObject::connect(socket, &QObject::destroyed, [events] { delete events; });
    QObject::connect(socket, &SignalingSocket::textFrame, socket, [events](const QString &t) { *events << "text:" + t; });
    QObject::connect(socket, &SignalingSocket::binaryFrame, socket,
                     [events](const QByteArray &b) { *events << "binary:" + QString::fromLatin1(b); });
    // The error text is left out, so tests check that an error came and where in the order, not
    // its wording.
    QObject::connect(socket, &SignalingSocket::errorOccurred, socket, [events](const QString &) { *events << "error"; });
    QObject::connect(socket, &SignalingSocket::ended, socket, [events] { *events << "ended"; });
    return events;
}

// Gives a port that was free a moment ago: the listener closes when s goes out of scope, and a
// connection to the port is then refused.
quint16 closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace

// The socket tests share one shape: start a server, record the socket's signals as a list of
// strings, and compare that list and the server's log as wholes. Order, missing entries and
// doubled entries then show in one comparison. The session tests do the same with the status texts
// of a ViewerSession.
class TestSignalingSocket : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once ahead of the first test, so the CA is in place before any socket
    // opens a connection.
    void initTestCase() { trustTestCa(); }

    void heldUntilConnectedThenInOrder()
    {
        WssServer server(TestCerts::get().dir);
        auto socket = SignalingSocketFactory::real().create();
        QStringList *events = record(socket.get());
        socket->open(server.url());
        // Nothing has waited for the connection yet, so these three texts must be held by the
        // socket and sent in this order once it is open.
        socket->sendText(QStringLiteral("register"));
        socket->sendText(QStringLiteral("offer"));
        // The non-ASCII letter shows that text survives the way through UTF-8.
        socket->sendText(QStringLiteral("ice \u00e9"));
        QTRY_COMPARE(server.log, (QStringList{"open", "text:register", "text:offer", "text:ice \u00e9"}));
        socket->sendText(QStringLiteral("after"));
        QTRY_COMPARE(server.log.last(), QStringLiteral("text:after"));

        server.clients[0]->sendTextMessage(QStringLiteral("{\"type\":\"answer\"}"));
        server.clients[0]->sendBinaryMessage("bin");
        QTRY_COMPARE(*events, (QStringList{"text:{\"type\":\"answer\"}", "binary:bin"}));

        await(socket->close(), 10000);
        // Compared without waiting: "ended" has to be reported by the time close() completes.
        QCOMPARE(events->last(), QStringLiteral("ended"));
        QTRY_COMPARE(server.log.last(), QStringLiteral("closed"));
        socket->sendText(QStringLiteral("too late"));
        // Gives a second "ended", an error or the late text time to turn up before the checks that
        // they did not.
        QTest::qWait(50);
        QCOMPARE(events->count("ended"), 1);
        QVERIFY(!events->contains("error"));
        QVERIFY(!server.log.contains("text:too late"));
    }

    // What was written before a close during connecting still goes out, then the close.
    void closeWhileConnectingSendsHeldFirst()
    {
        WssServer server(TestCerts::get().dir);
        auto socket = SignalingSocketFactory::real().create();
        QStringList *events = record(socket.get());
        socket->open(server.url());
        socket->sendText(QStringLiteral("register"));
        socket->sendText(QStringLiteral("session-stop"));
        await(socket->close(), 10000);
        QTRY_COMPARE(server.log, (QStringList{"open", "text:register", "text:session-stop", "closed"}));
        // Closing during connecting is not a failure, so there is no "error" before the end.
        QCOMPARE(*events, QStringList{"ended"});
    }

    void refusedConnectionErrorThenEnd()
    {
        auto socket = SignalingSocketFactory::real().create();
        QStringList *events = record(socket.get());
        socket->open(QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(closedPort())));
        socket->sendText(QStringLiteral("register"));
        QTRY_COMPARE(events->size(), 2);
        QCOMPARE(*events, (QStringList{"error", "ended"}));
        await(socket->close(), 1000); // already ended: completes at once
        QTest::qWait(50);
        // Closing a socket that has already ended must not report a second "ended".
        QCOMPARE(*events, (QStringList{"error", "ended"}));
    }

    // A server whose certificate no trusted CA signed is refused.
    void untrustedCertificateRefused()
    {
        // The script makes a separate set of certificates here, signed by a CA that the client was
        // not told to trust.
        QTemporaryDir otherCa;
        QCOMPARE(QProcess::execute(QStringLiteral("bash"),
                                   {QStringLiteral(KESTROVE_SOURCE_DIR "/scripts/make-dev-certs.sh"), otherCa.path()}),
                 0);
        WssServer server(otherCa.path());
        auto socket = SignalingSocketFactory::real().create();
        QStringList *events = record(socket.get());
        socket->open(server.url());
        socket->sendText(QStringLiteral("register"));
        QTRY_COMPARE(events->size(), 2);
        QCOMPARE(events->first(), QStringLiteral("error"));
        QCOMPARE(events->last(), QStringLiteral("ended"));
        QTest::qWait(50);
        // The text was held while connecting. After a refused certificate it must be dropped, not
        // sent to a server that failed the check.
        QVERIFY(!server.log.contains("text:register"));
    }

    void serverCloseEndsOnce()
    {
        WssServer server(TestCerts::get().dir);
        auto socket = SignalingSocketFactory::real().create();
        QStringList *events = record(socket.get());
        socket->open(server.url());
        // clients is filled only when the server has taken the connection, so clients[0] may not
        // be used before this.
        QTRY_COMPARE(server.clients.size(), 1);
        server.clients[0]->close();
        // An orderly close by the server is an end without an error, unlike a refused connection.
        QTRY_COMPARE(*events, QStringList{"ended"});
        socket->sendText(QStringLiteral("late")); // ignored
        await(socket->close(), 1000);
        QTest::qWait(50);
        QCOMPARE(*events, QStringList{"ended"});
    }

    // A server that takes the connection and never completes TLS or the upgrade: the open
    // fails through the ordinary error and end within its limit, the connection is dropped,
    // and a session on such a server stops saying "connecting to server…".
    void silentOpenEndsInError()
    {
        SilentServer noTls(SilentServer::BeforeTls, TestCerts::get().dir);
        SilentServer noUpgrade(SilentServer::BeforeUpgrade, TestCerts::get().dir);
        auto first = SignalingSocketFactory::real().create();
        auto second = SignalingSocketFactory::real().create();
        QStringList *firstEvents = record(first.get());
        QStringList *secondEvents = record(second.get());
        first->open(noTls.url());
        second->open(noUpgrade.url());

        // The session takes its server address from the current settings, so they are set before
        // it starts.
        Settings s = Settings::defaults();
        s.signalingUrl = noTls.url().toString();
        s.iceServers.clear();
        Settings::setCurrent(s);
        FakePlatform fakes;
        // WebRTC is faked while the signaling socket is the real one, so the time limit under test
        // is the one a real session would meet.
        ViewerSession session(QStringLiteral("a@x.test"), SessionPlatform{&fakes.webrtc, &SignalingSocketFactory::real()});
        QStringList statuses;
        connect(&session, &ViewerSession::statusChanged, &session, [&] { statuses << session.status(); });
        await(session.start(Json::parse(R"({"viewerId":"v","token":"t"})"), QStringLiteral("h"),
                            QStringLiteral("approval"), std::nullopt));

        // The three opens start close together and run out their limits side by side. The first
        // wait covers that time, so the later ones can be shorter.
        QTRY_COMPARE_WITH_TIMEOUT(*firstEvents, (QStringList{"error", "ended"}), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(*secondEvents, (QStringList{"error", "ended"}), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(statuses, (QStringList{"connecting to server…", "server error", "server disconnected"}),
                                  5000);
        // Two connections came to this server, one from the first socket and one from the session.
        // Both were open before either was dropped.
        QTRY_COMPARE(noTls.log, (QStringList{"connected", "connected", "gone", "gone"}));
        QTRY_COMPARE(noUpgrade.log, (QStringList{"connected", "gone"}));
        await(first->close(), 1000);
        await(session.dispose(), 1000);
    }

    // Closing while the server is silent does not wait for it beyond the close's limit: not
    // at the upgrade, not at the close itself. A session's dispose completes the same way.
    void silentCloseAborts_data()
    {
        QTest::addColumn<int>("silence");
        QTest::addColumn<bool>("session");
        QTest::newRow("no TLS, socket") << int(SilentServer::BeforeTls) << false;
        QTest::newRow("no upgrade, socket") << int(SilentServer::BeforeUpgrade) << false;
        QTest::newRow("no close, socket") << int(SilentServer::AtClose) << false;
        QTest::newRow("no TLS, session") << int(SilentServer::BeforeTls) << true;
        QTest::newRow("no close, session") << int(SilentServer::AtClose) << true;
    }

    void silentCloseAborts()
    {
        QFETCH(int, silence);
        QFETCH(bool, session);
        SilentServer server(SilentServer::Silence(silence), TestCerts::get().dir);
        if (!session) {
            auto socket = SignalingSocketFactory::real().create();
            QStringList *events = record(socket.get());
            socket->open(server.url());
            socket->sendText(QStringLiteral("register"));
            // Fixes the stage at which close() is called: after the upgrade answer was written for
            // AtClose, otherwise as soon as TCP is connected and the client is waiting.
            if (silence == SilentServer::AtClose)
                QTRY_COMPARE(server.log, (QStringList{"connected", "upgraded"}));
            else
                QTRY_COMPARE(server.log, QStringList{"connected"});
            await(socket->close(), 5000);
            // Giving up on a silent server during a close the caller asked for counts as a normal
            // end, with no "error".
            QCOMPARE(*events, QStringList{"ended"});
        } else {
            Settings s = Settings::defaults();
            s.signalingUrl = server.url().toString();
            s.iceServers.clear();
            Settings::setCurrent(s);
            FakePlatform fakes;
            ViewerSession v(QStringLiteral("a@x.test"), SessionPlatform{&fakes.webrtc, &SignalingSocketFactory::real()});
            await(v.start(Json::parse(R"({"viewerId":"v","token":"t"})"), QStringLiteral("h"), QStringLiteral("approval"),
                          std::nullopt));
            if (silence == SilentServer::AtClose)
                QTRY_COMPARE(server.log, (QStringList{"connected", "upgraded"}));
            else
                QTRY_COMPARE(server.log, QStringList{"connected"});
            await(v.dispose(), 5000);
            // Shows that dispose went on to release the renderer and did not stop at the silent
            // server.
            QVERIFY(fakes.log.contains("renderer.dispose"));
        }
        // Reached after the socket or session of either branch has gone out of scope; the server
        // must by then see its connection dropped.
        QTRY_COMPARE(server.log.last(), QStringLiteral("gone"));
    }

    // A session whose server cannot be reached: the error, then the end, and nothing sent.
    void sessionWithUnreachableServer()
    {
        Settings s = Settings::defaults();
        s.signalingUrl = QStringLiteral("wss://127.0.0.1:%1").arg(closedPort());
        s.iceServers.clear();
        Settings::setCurrent(s);

        FakePlatform fakes;
        ViewerSession session(QStringLiteral("a@x.test"), SessionPlatform{&fakes.webrtc, &SignalingSocketFactory::real()});
        QStringList statuses;
        connect(&session, &ViewerSession::statusChanged, &session, [&] { statuses << session.status(); });
        await(session.start(Json::parse(R"({"viewerId":"v","token":"t"})"), QStringLiteral("h"),
                            QStringLiteral("approval"), std::nullopt));
        // start() completes without waiting for the connection, so the refusal has not been
        // reported yet.
        QCOMPARE(session.status(), QStringLiteral("connecting to server…"));
        QTRY_COMPARE(statuses, (QStringList{"connecting to server…", "server error", "server disconnected"}));
        await(session.dispose(), 5000);
        // Disposing of a session that has already ended leaves its last status as it was.
        QCOMPARE(session.status(), QStringLiteral("server disconnected"));
    }
};

QTEST_GUILESS_MAIN(TestSignalingSocket)
#include "test_signaling_socket.moc"
