#pragma once

// What the tests share: a throw-away CA and server certificate, the dev service as a
// real process on loopback, and settings that point the viewer at it.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace kestrove::test {

// A CA and a server certificate for 127.0.0.1, made once per test process.
struct TestCerts {
    QString dir;
    QString caPem() const { return dir + QStringLiteral("/ca.pem"); }
    QString serverPem() const { return dir + QStringLiteral("/server.pem"); }
    QString serverKey() const { return dir + QStringLiteral("/server.key"); }
    static const TestCerts &get();
};

// Resident memory (VmRSS) of a process, in MiB; -1 when it cannot be read.
double processRssMiB(qint64 pid);

// The address that peers on this machine reach each other by: the one of the private network
// namespace that scripts/in-netns.sh makes (libnice and Chromium gather no candidates on
// loopback, and tests never use the machine's own interfaces). Empty outside that namespace,
// with `why` saying so.
QString testNetworkAddress(QString *why = nullptr);

// Trusts the test CA in this process (once).
void trustTestCa();

// Points the viewer's settings at https://127.0.0.1:apiPort and wss://127.0.0.1:signalingPort,
// with no ICE servers (loopback needs none), and trusts the test CA.
void useLocalService(quint16 apiPort, quint16 signalingPort);

// The dev service as a child process; killed when this object dies.
class DevService {
public:
    // Extra arguments go to the devservice command line (accounts, devices).
    explicit DevService(const QStringList &extraArgs = {});
    ~DevService();
    bool ok() const { return m_apiPort != 0; }
    quint16 apiPort() const { return m_apiPort; }
    quint16 signalingPort() const { return m_signalingPort; }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_apiPort); }
    QString signalingUrl() const { return QStringLiteral("wss://127.0.0.1:%1").arg(m_signalingPort); }
    // Everything the service printed on stderr so far.
    QByteArray log();
    // Closes every viewer's signaling socket; the hosts are not told.
    void dropViewers();

    static constexpr const char *demoEmail = "demo@kestrove.test";
    static constexpr const char *demoPassword = "kestrove-demo";
    static constexpr const char *demoDeviceId = "596465315";
    static constexpr const char *demoHostId = "h-596465315";
    static constexpr const char *demoHostSecret = "dev-host-secret";

private:
    QProcess m_process;
    quint16 m_apiPort = 0;
    quint16 m_signalingPort = 0;
};

} // namespace kestrove::test
