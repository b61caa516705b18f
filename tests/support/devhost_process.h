#pragma once

// The dev host agent (tools/devhost) as a child process for the end-to-end tests: started
// against a dev service's signaling relay, with its log of received messages readable
// while it runs.
//
// What the host shows (see tools/devhost/README.md): a 1280x720 desktop by default with a flat
// orange top band (230, 120, 30) over the top 6 % and a plain blue area (30, 90, 140) at
// x >= 60 %, 12 % <= y < 85 %, a moving slider and a clock in the taskbar, and a magenta
// (255, 0, 255) ring at the pointer of a viewer that has control. Before a viewer is let in
// (unattended password accepted or approval given) it gets a flat purple (60, 30, 80) frame.

#include "test_env.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestrove::test {

class DevHostProcess {
public:
    // Starts the host for the service's demo device; `extraArgs` are further options of the
    // command line (--codec, --password, --no-unattended, --approve, ...). --log is added.
    // `program` may be browserHostProgram: the same options, on a browser's WebRTC stack.
    explicit DevHostProcess(const DevService &service, const QStringList &extraArgs = {},
                            const QString &program = QString::fromLatin1(devHostProgram));
    // Against any relay URL, with any host id and secret (e.g. to test a refused registration).
    DevHostProcess(const QString &signalingUrl, const QString &hostId, const QString &secret,
                   const QStringList &extraArgs = {}, const QString &program = QString::fromLatin1(devHostProgram));
    ~DevHostProcess();

    // Waits until the host printed {"ready":true}; false when it exited or the time ran out.
    bool waitReady(int timeoutMs = 20000);
    bool isReady() const { return m_ready; }

    // The complete lines of the log so far, in order.
    QList<nlohmann::ordered_json> logLines() const;
    // The "text" of every line of one channel ("control" or "input"), in order.
    QStringList logTexts(const QString &channel) const;
    QString logPath() const { return m_dir.filePath(QStringLiteral("devhost.log")); }
    // The latest "stats" line of one viewer's session (of any viewer when `viewerId` is empty):
    // {"channel":"stats","viewer":…,"nacks":…,"plis":…,"firs":…,"retransmitted":…,"keyframes":…,"packets":…}
    std::optional<nlohmann::ordered_json> lastStats(const QString &viewerId = {}) const;

    // Writes to the host's standard input (answers to --approve ask).
    void writeInput(const QByteArray &data);
    // Everything the host printed on stderr so far.
    QByteArray errors();

    // SIGTERM, then waits; returns the exit code, or -1 when it had to be killed.
    int stop(int timeoutMs = 10000);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }

    static constexpr const char *devHostProgram = KESTROVE_DEVHOST;
    static constexpr const char *browserHostProgram = KESTROVE_BROWSERHOST;
    // Where the browser host's browser would be; empty when it is missing.
    static QString browser();

private:
    void start(const QString &program, const QStringList &arguments);

    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_stdout;
    QByteArray m_stderr;
    bool m_ready = false;
};

} // namespace kestrove::test
