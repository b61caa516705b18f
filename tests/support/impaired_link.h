#pragma once

// The impairment lab: a TURN server (coturn) behind netsim, for a dev host that reaches the
// viewer only through TURN, so that every packet it sends or receives crosses netsim's loss,
// delay, rate cap and outages.
//
//   dev host ⇄ netsim ⇄ coturn ⇄ viewer
//
// libnice leaves loopback out of its candidates and ties each socket to its interface, so
// coturn relays, and netsim listens, on the address of the tests' network namespace; coturn
// listens for netsim on loopback.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestrove::test {

class ImpairedLink {
public:
    // `impairment`: netsim's options (e.g. --loss 2 --delay 30 --jitter 5); `seed` makes its
    // losses repeatable. Starts both and waits until they are ready.
    explicit ImpairedLink(const QStringList &impairment, int seed = 1);
    ~ImpairedLink();

    // Empty when both run.
    QString error() const { return m_error; }
    // The dev host's options that send it through the link, relay only.
    QStringList hostArgs() const;
    // A line to netsim's standard input ("outage 3000", "set loss 5").
    void command(const QByteArray &line);
    // netsim's counters (keys "up" and "down", see tools/netsim/README.md).
    std::optional<nlohmann::json> stats();


private:
    std::optional<nlohmann::json> nextLine(int timeoutMs);

    QTemporaryDir m_dir;
    QProcess m_turn;
    QProcess m_netsim;
    QByteArray m_buffer;
    QString m_address;
    quint16 m_netsimPort = 0;
    QString m_error;
};

} // namespace kestrove::test
