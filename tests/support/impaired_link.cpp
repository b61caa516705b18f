/*
 * Runs a TURN server and, in front of it, netsim, as two child processes that a test drives
 * through one object. The TURN server has to be up first, because netsim is given its port as the
 * upstream; a failure at either step leaves its text in m_error. After that, commands go to netsim
 * as lines on its standard input, and its replies are read as one JSON object per line, with
 * m_buffer carrying unread bytes from one read to the next.
 */
#include "impaired_link.h"

#include "test_env.h"

#include <QUdpSocket>
#include <QtTest>

namespace kestrove::test {

namespace {
constexpr const char *turnUser = "lab";
constexpr const char *turnPassword = "lab-pass";

// A process that was not started counts as not running, so the destructor also works after a
// constructor that returned early. Otherwise the process gets three seconds to exit before it is
// killed, and the last wait collects it.
void stop(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(3000))
        p.kill();
    p.waitForFinished();
}
} // namespace

ImpairedLink::ImpairedLink(const QStringList &impairment, int seed)
{
    m_address = testNetworkAddress(&m_error);
    if (m_address.isEmpty())
        return;
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    // The port must be read before close, which resets it.
    const quint16 turnPort = probe.localPort();
    probe.close();
    m_turn.setProcessChannelMode(QProcess::MergedChannels);
    m_turn.start(QStringLiteral("turnserver"),
        {"-n", "--listening-ip=127.0.0.1", QStringLiteral("--listening-port=%1").arg(turnPort),
            "--relay-ip=" + m_address, "--lt-cred-mech", QStringLiteral("--user=%1:%2").arg(turnUser, turnPassword),
            "--realm=kestrove.test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
            "--pidfile=" + m_dir.filePath("turn.pid"), "--userdb=" + m_dir.filePath("turndb"), "--log-file=stdout",
            "--simple-log"});
    QByteArray log;
    // The log accumulates across polls, so the marker is found even when two reads split it.
    if (!QTest::qWaitFor([&] { return (log += m_turn.readAll()).contains("Total General servers"); }, 10000)) {
        m_error = QStringLiteral("coturn's turnserver did not start");
        return;
    }
    m_netsim.start(QStringLiteral(KESTROVE_NETSIM),
        QStringList{"--listen", m_address + QStringLiteral(":0"), "--upstream",
            QStringLiteral("127.0.0.1:%1").arg(turnPort), "--seed", QString::number(seed)}
            + impairment);
    const auto ready = nextLine(5000);
    // Port 0 stands for a missing line, a missing key and a failed start alike.
    m_netsimPort = ready && ready->contains("port") ? quint16(ready->value("port", 0)) : 0;
    if (!m_netsimPort)
        m_error = QStringLiteral("netsim did not start: ") + QString::fromUtf8(m_netsim.readAllStandardError());
}

ImpairedLink::~ImpairedLink()
{
    stop(m_netsim);
    stop(m_turn);
}

QStringList ImpairedLink::hostArgs() const
{
    return {"--turn", QStringLiteral("turn:%1:%2").arg(m_address).arg(m_netsimPort), "--turn-user", turnUser,
        "--turn-password", turnPassword, "--relay-only"};
}

void ImpairedLink::command(const QByteArray &line) { m_netsim.write(line + '\n'); }

std::optional<nlohmann::json> ImpairedLink::stats()
{
    command("stats");
    return nextLine(3000);
}

std::optional<nlohmann::json> ImpairedLink::nextLine(int timeoutMs)
{
    qsizetype nl = -1;
    QTest::qWaitFor([&] { return (nl = (m_buffer += m_netsim.readAllStandardOutput()).indexOf('\n')) >= 0; }, timeoutMs);
    if (nl < 0)
        return std::nullopt;
    const QByteArray line = m_buffer.left(nl);
    // Bytes after the newline stay for the next call.
    m_buffer.remove(0, nl + 1);
    auto j = nlohmann::json::parse(line.constData(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

} // namespace kestrove::test
