/*
 * Provides the surroundings that tests run in: certificates, a trusted CA, viewer settings for
 * loopback, a dev service process and a few machine queries. The certificates are the shared base,
 * since the service is started with them and the settings name their CA. A test starts the service
 * first, reads its ports and then passes them to the settings helper.
 */
#include "test_env.h"

#include <QFile>

#include "service/settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSslConfiguration>
#include <cstdio>

namespace kestrove::test {

// Both statics are set up on the first call, so the script runs once per process. The directory is
// constructed before the certificates that name it and is removed at exit. A failing script ends
// the process.
const TestCerts &TestCerts::get()
{
    static QTemporaryDir tmp;
    static TestCerts certs = [] {
        TestCerts c{tmp.path()};
        const int rc = QProcess::execute(QStringLiteral("bash"),
            {QStringLiteral(KESTROVE_SOURCE_DIR "/scripts/make-dev-certs.sh"), c.dir});
        if (rc != 0)
            qFatal("could not make test certificates");
        return c;
    }();
    return certs;
}

QString testNetworkAddress(QString *why)
{
    const QString expected = qEnvironmentVariable("KESTROVE_NETNS_ADDRESS");
    if (!expected.isEmpty()) {
        // The environment variable alone is not enough: the address must also be on an interface
        // that is up and is not loopback.
        for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
            if (!(i.flags() & QNetworkInterface::IsUp) || (i.flags() & QNetworkInterface::IsLoopBack))
                continue;
            for (const QNetworkAddressEntry &e : i.addressEntries())
                if (e.ip().toString() == expected)
                    return expected;
        }
    }
    if (why)
        *why = QStringLiteral("no address of the tests' own network namespace: run the tests through "
                              "scripts/test.sh, or ctest through scripts/in-netns.sh");
    return {};
}

void trustTestCa()
{
    static bool done = false;
    if (done)
        return;
    QString fault;
    if (!trustExtraCertificates({TestCerts::get().caPem()}, &fault))
        qFatal("%s", qPrintable(fault));
    done = true;
}

void useLocalService(quint16 apiPort, quint16 signalingPort)
{
    trustTestCa();
    Settings s = Settings::defaults();
    s.serviceBaseUrl = QStringLiteral("https://127.0.0.1:%1").arg(apiPort);
    s.signalingUrl = QStringLiteral("wss://127.0.0.1:%1").arg(signalingPort);
    s.iceServers.clear();
    s.caCertificates = {TestCerts::get().caPem()};
    Settings::setCurrent(s);
}

DevService::DevService(const QStringList &extraArgs)
{
    const auto &certs = TestCerts::get();
    m_process.setProgram(QStringLiteral(KESTROVE_DEVSERVICE));
    m_process.setArguments(QStringList{QStringLiteral("--cert"), certs.serverPem(), QStringLiteral("--key"),
                                       certs.serverKey()} + extraArgs);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return;
    QDeadlineTimer deadline(10000);
    QByteArray line;
    // The service announces its ports as one JSON line. It may come in pieces, so reads are joined
    // until a newline or the ten-second deadline.
    while (!deadline.hasExpired() && !line.contains('\n')) {
        m_process.waitForReadyRead(100);
        line += m_process.readAllStandardOutput();
    }
    const auto doc = QJsonDocument::fromJson(line.left(line.indexOf('\n')));
    // Output that is not such JSON leaves the port at 0, which ok() reports as a failure.
    m_apiPort = quint16(doc.object().value(u"api").toInt());
    m_signalingPort = quint16(doc.object().value(u"signaling").toInt());
}

DevService::~DevService()
{
    m_process.kill();
    m_process.waitForFinished(3000);
}

QByteArray DevService::log() { return m_process.readAllStandardError(); }

void DevService::dropViewers()
{
    m_process.write("drop-viewers\n");
    m_process.waitForBytesWritten(1000);
}

double processRssMiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The kernel gives this figure in kB: "VmRSS: 204800 kB" yields 204800 / 1024 = 200 MiB.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

} // namespace kestrove::test
