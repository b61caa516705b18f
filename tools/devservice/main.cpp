// The local dev service: the HTTPS API, the browser sign-in page and the WSS signaling
// relay, on loopback, for the demo and the end-to-end tests.
//
// Prints one line {"api":PORT,"signaling":PORT} on stdout once it listens.

#include "api_routes.h"
#include "dev_state.h"
#include "login_page.h"
#include "signaling_relay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSocketNotifier>
#include <QSslKey>
#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addHelpOption();
    QCommandLineOption certOpt(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."), QStringLiteral("path"));
    QCommandLineOption keyOpt(QStringLiteral("key"), QStringLiteral("Server private key (PEM)."), QStringLiteral("path"));
    QCommandLineOption apiPortOpt(QStringLiteral("api-port"), QStringLiteral("HTTPS port (0: any)."), QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption sigPortOpt(QStringLiteral("signaling-port"), QStringLiteral("WSS port (0: any)."), QStringLiteral("port"), QStringLiteral("0"));
    QCommandLineOption accountOpt(QStringLiteral("account"), QStringLiteral("An account, email:password (repeatable)."), QStringLiteral("account"));
    QCommandLineOption deviceOpt(QStringLiteral("device"), QStringLiteral("A device, displayId:hostId:hostSecret (repeatable)."), QStringLiteral("device"));
    p.addOptions({certOpt, keyOpt, apiPortOpt, sigPortOpt, accountOpt, deviceOpt});
    p.process(app);

    auto readFile = [](const QString &path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "devservice: cannot read %s\n", qPrintable(path));
            std::exit(2);
        }
        return f.readAll();
    };
    if (!p.isSet(certOpt) || !p.isSet(keyOpt)) {
        std::fprintf(stderr, "devservice: --cert and --key are required\n");
        return 2;
    }
    const QSslCertificate cert(readFile(p.value(certOpt)), QSsl::Pem);
    const QSslKey key(readFile(p.value(keyOpt)), QSsl::Rsa, QSsl::Pem);
    if (cert.isNull() || key.isNull()) {
        std::fprintf(stderr, "devservice: bad certificate or key\n");
        return 2;
    }

    DevState state;
    QStringList accounts = p.values(accountOpt);
    if (accounts.isEmpty())
        accounts << QStringLiteral("demo@kestrove.test:kestrove-demo");
    for (const auto &a : accounts) {
        const qsizetype colon = a.indexOf(u':');
        const Account acc{a.left(colon), a.mid(colon + 1)};
        state.accounts.insert(acc.email.toLower(), acc);
    }
    QStringList devices = p.values(deviceOpt);
    if (devices.isEmpty())
        devices << QStringLiteral("596465315:h-596465315:dev-host-secret");
    for (const auto &d : devices) {
        const auto parts = d.split(u':');
        if (parts.size() != 3) {
            std::fprintf(stderr, "devservice: bad --device %s\n", qPrintable(d));
            return 2;
        }
        state.devices.insert(parts[0], Device{parts[0], parts[1], parts[2]});
    }

    QHttpServer api;
    addApiRoutes(api, state);
    // Browser sign-in signs in as the first account.
    addLoginPageRoutes(api, state, accounts.first().left(accounts.first().indexOf(u':')));
    const auto notFound = [](QHttpServerResponder &responder) {
        responder.write(QByteArrayLiteral("{\"error\":\"Not found\"}"), QByteArrayLiteral("application/json"),
                        QHttpServerResponder::StatusCode::NotFound);
    };
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    api.setMissingHandler(&api, [notFound](const QHttpServerRequest &, QHttpServerResponder &responder) {
        notFound(responder);
    });
    // From Qt 6.8 the server serves TLS through a QSslServer of the caller's.
    quint16 apiPort = 0;
    auto *tls = new QSslServer(&app);
    QSslConfiguration tlsConfig = QSslConfiguration::defaultConfiguration();
    tlsConfig.setLocalCertificate(cert);
    tlsConfig.setPrivateKey(key);
    tls->setSslConfiguration(tlsConfig);
    if (tls->listen(QHostAddress::LocalHost, p.value(apiPortOpt).toUShort()) && api.bind(tls))
        apiPort = tls->serverPort();
#else
    api.setMissingHandler([notFound](const QHttpServerRequest &, QHttpServerResponder &&responder) {
        notFound(responder);
    });
    api.sslSetup(cert, key);
    const quint16 apiPort = api.listen(QHostAddress::LocalHost, p.value(apiPortOpt).toUShort());
#endif
    if (!apiPort) {
        std::fprintf(stderr, "devservice: cannot listen on the API port\n");
        return 2;
    }
    SignalingRelay relay(state, cert, key);
    const quint16 signalingPort = relay.listen(p.value(sigPortOpt).toUShort());
    if (!signalingPort) {
        std::fprintf(stderr, "devservice: cannot listen on the signaling port\n");
        return 2;
    }

    // Commands on stdin, one a line, for the tests: "drop-viewers" closes every viewer's
    // signaling socket (see SignalingRelay::dropViewers). A terminal is left alone: reading it
    // from the background would stop the process.
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    commands.setEnabled(!::isatty(STDIN_FILENO));
    QByteArray pending;
    QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            commands.setEnabled(false); // end of input: no more commands
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            if (pending.left(end).trimmed() == "drop-viewers")
                relay.dropViewers();
        }
    });
    std::printf("{\"api\":%u,\"signaling\":%u}\n", apiPort, signalingPort);
    std::fflush(stdout);
    return app.exec();
}
