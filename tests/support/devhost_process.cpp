/*
 * Runs the host as a child process and talks to it without needing an event loop. The constructors
 * start it, waitReady reads its standard output until the ready line appears, and stop ends it.
 * Received messages are read back from the log file, which is parsed afresh on each call, so the
 * log readers work while the host runs and after it has ended.
 */
#include "devhost_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <csignal>

namespace kestrove::test {

DevHostProcess::DevHostProcess(const DevService &service, const QStringList &extraArgs, const QString &program)
    : DevHostProcess(service.signalingUrl(), QString::fromLatin1(DevService::demoHostId),
                     QString::fromLatin1(DevService::demoHostSecret), extraArgs, program)
{
}

DevHostProcess::DevHostProcess(const QString &signalingUrl, const QString &hostId, const QString &secret,
                               const QStringList &extraArgs, const QString &program)
{
    // The extra options come last, after the fixed ones.
    start(program, QStringList{QStringLiteral("--signaling"), signalingUrl, QStringLiteral("--ca"), TestCerts::get().caPem(),
                      QStringLiteral("--host-id"), hostId, QStringLiteral("--secret"), secret,
                      QStringLiteral("--log"), logPath()}
          + extraArgs);
}

QString DevHostProcess::browser()
{
    const QString path = QStringLiteral("/usr/bin/chromium");
    return QFile::exists(path) ? path : QString();
}

void DevHostProcess::start(const QString &program, const QStringList &arguments)
{
    m_process.setProgram(program);
    m_process.setArguments(arguments);
    m_process.start();
    // A failed start is not reported here. The process is then not running, so waitReady returns
    // false at once.
    m_process.waitForStarted(5000);
}

DevHostProcess::~DevHostProcess()
{
    // Runs before the members are destroyed, so the host is stopped before its temporary directory
    // with the log is removed.
    if (isRunning() && stop(5000) == -1)
        m_process.waitForFinished(3000);
}

bool DevHostProcess::waitReady(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!m_ready && isRunning() && !deadline.hasExpired()) {
        // Short waits let the loop notice an exit, or the deadline, within about 50 ms.
        m_process.waitForReadyRead(50);
        m_stdout += m_process.readAllStandardOutput();
        qsizetype nl;
        // One read may bring several lines or half of one. After "a\nb" the line "a" is handled
        // and "b" stays in m_stdout until its newline arrives.
        while ((nl = m_stdout.indexOf('\n')) >= 0) {
            const QByteArray line = m_stdout.left(nl).trimmed();
            m_stdout.remove(0, nl + 1);
            // Output that is not JSON, or whose "ready" is not a boolean, throws and is skipped,
            // so other printed lines do no harm.
            try {
                const auto j = nlohmann::ordered_json::parse(line.toStdString());
                if (j.is_object() && j.value("ready", false) == true)
                    m_ready = true;
            } catch (const std::exception &) {
            }
        }
    }
    return m_ready;
}

QList<nlohmann::ordered_json> DevHostProcess::logLines() const
{
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The file may end in the middle of a line. "a\nb" is cut to "a\n"; with no newline at all
    // lastIndexOf gives -1, and truncating to 0 leaves nothing.
    QByteArray all = f.readAll();
    // A line still being written has no newline yet.
    all.truncate(all.lastIndexOf('\n') + 1);
    QList<nlohmann::ordered_json> lines;
    for (const QByteArray &line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        try {
            lines << nlohmann::ordered_json::parse(line.toStdString());
        } catch (const std::exception &) {
            // An unreadable line is kept as a null value, so it still counts in the list. Callers
            // must check is_object() before looking up keys, as logTexts and lastStats do.
            lines << nlohmann::ordered_json();
        }
    }
    return lines;
}

QStringList DevHostProcess::logTexts(const QString &channel) const
{
    QStringList texts;
    for (const auto &line : logLines())
        if (line.is_object() && line.value("channel", "") == channel.toStdString() && line.contains("text"))
            texts << QString::fromStdString(line["text"].get<std::string>());
    return texts;
}

std::optional<nlohmann::ordered_json> DevHostProcess::lastStats(const QString &viewerId) const
{
    const auto lines = logLines();
    // Searches from the end, so the first match is the newest.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (it->is_object() && it->value("channel", "") == "stats"
            && (viewerId.isEmpty() || it->value("viewer", "") == viewerId.toStdString()))
            return *it;
    return std::nullopt;
}

void DevHostProcess::writeInput(const QByteArray &data)
{
    m_process.write(data);
    m_process.waitForBytesWritten(1000);
}

QByteArray DevHostProcess::errors()
{
    // Reading drains the process's buffer, so the text is gathered in m_stderr and each call
    // returns all of it.
    m_stderr += m_process.readAllStandardError();
    return m_stderr;
}

int DevHostProcess::stop(int timeoutMs)
{
    // Already ended: nothing to signal, and a crash is reported as -1.
    if (!isRunning())
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    // The host has to handle SIGTERM and exit by itself. Dying from the signal counts as a crash,
    // so that case also falls through to -1.
    if (m_process.waitForFinished(timeoutMs) && m_process.exitStatus() == QProcess::NormalExit) {
        errors();
        return m_process.exitCode();
    }
    m_process.kill();
    m_process.waitForFinished(3000);
    errors();
    return -1;
}

} // namespace kestrove::test
