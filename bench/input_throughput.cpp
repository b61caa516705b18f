// "move" messages per second through a real session's input channel, and what sending costs
// the viewer.
//
// The dev service and a dev host run as child processes on loopback; this process signs in,
// connects through the viewer's own session (webrtcbin, DTLS, SCTP) and sends
// moves through ViewerSession::sendMove. The host writes every message it receives to its log,
// so the count of log lines is what arrived; at the end the log is compared line by line with
// what was sent (nothing lost, nothing reordered, the bytes as encoded).
//
// The session is view only: the host logs input without drawing it, so the video stays the same
// while moves flow and its decoding cost is the same as in the idle measure taken off below.
//
// Viewer-side cost: the time spent inside sendMove on the GUI thread (encoding and handing the
// text to the channel), and this process's CPU time per message with the CPU that the video
// alone takes over the same time taken off (sending through SCTP/DTLS runs on GStreamer's
// threads, so it shows up there and not in the call).
//
// Typing as keystrokes: a text typed by PasteTyper (paced by the channel's buffered amount)
// while the pointer moves at 60 Hz; characters per second, and how late each move reached the
// host against the same moves with nothing typed. Arrival is when the host's log line appears,
// watched from a thread of this process.
//
// input_throughput_bench [--seconds N] [--burst N] [--type-chars N]

#include "bench_common.h"
#include "e2e/e2e_fixture.h"
#include "session/paste_typer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <time.h>

using namespace kestrove;
using namespace kestrove::test;
using namespace kestrove::bench;

namespace {
qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Counts the host's log lines as they are written, without parsing them.
class LogCounter {
public:
    explicit LogCounter(const QString &path) : m_file(path) {}
    qint64 lines()
    {
        if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return m_lines;
        // Whole lines only; the host's once-a-second stats lines are not messages.
        m_partial += m_file.readAll();
        const qsizetype end = m_partial.lastIndexOf('\n');
        if (end < 0)
            return m_lines;
        for (const QByteArray &line : m_partial.left(end).split('\n'))
            if (!line.contains("\"channel\":\"stats\""))
                ++m_lines;
        m_partial.remove(0, end + 1);
        return m_lines;
    }

private:
    QFile m_file;
    QByteArray m_partial;
    qint64 m_lines = 0;
};

QByteArray moveText(double x, double y) { return QByteArray::fromStdString(Json{{"t", "move"}, {"x", x}, {"y", y}}.dump()); }

// Distinct positions, so that a lost or reordered message shows in the comparison.
std::pair<double, double> position(qint64 i, qint64 n) { return {double(i % 1000) / 1000.0, double(i) / double(n)}; }

struct Sender {
    ViewerSession *session;
    QList<QByteArray> expected;
    qint64 nsInCalls = 0;
    qint64 cpuNsInCalls = 0;

    void send(double x, double y)
    {
        QElapsedTimer t;
        const qint64 cpu0 = threadCpuNs();
        t.start();
        session->sendMove(x, y);
        nsInCalls += t.nsecsElapsed();
        cpuNsInCalls += threadCpuNs() - cpu0;
        expected << moveText(x, y);
    }
    void reset() { nsInCalls = cpuNsInCalls = 0; }
};

// Waits until the host logged `target` lines or nothing arrived for `idleMs`; returns the count.
qint64 waitFor(LogCounter &log, qint64 target, int idleMs = 10000)
{
    qint64 last = log.lines();
    QElapsedTimer still;
    still.start();
    while (last < target && still.elapsed() < idleMs) {
        QTest::qWait(2);
        const qint64 now = log.lines();
        if (now != last) {
            last = now;
            still.restart();
        }
    }
    return last;
}

void report(const char *what, qint64 sent, qint64 received, double wallS, double cpuS, double idleCpuPerS,
            const Sender &sender)
{
    const double netCpu = std::max(0.0, cpuS - idleCpuPerS * wallS);
    const double perMsg = sent ? 1.0 / double(sent) : 0.0;
    std::printf("%-24s %6lld sent, %6lld received (%lld lost) in %5.2f s: %6.0f msg/s; sendMove %6.2f us wall, "
                "%6.2f us CPU; process CPU %6.1f us/msg beyond the video's\n",
        what, (long long)sent, (long long)received, (long long)(sent - received), wallS, double(received) / wallS,
        double(sender.nsInCalls) / 1000.0 * perMsg, double(sender.cpuNsInCalls) / 1000.0 * perMsg, netCpu * 1e6 * perMsg);
    std::fflush(stdout);
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// When each line of the host's log appeared, by line number, read from a thread of its own so
// that the GUI thread's work does not delay the reading.
class ArrivalWatch {
public:
    explicit ArrivalWatch(const QString &path) : m_path(path), m_thread([this] { watch(); }) {}
    ~ArrivalWatch()
    {
        m_stop = true;
        m_thread.join();
    }
    std::vector<qint64> times()
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    void watch()
    {
        QFile file(m_path);
        while (!m_stop && !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (!m_stop) {
            const QByteArray more = file.readAll();
            const qint64 t = nowNs();
            if (const qsizetype lines = more.count('\n')) {
                std::lock_guard lock(m_mutex);
                m_times.insert(m_times.end(), size_t(lines), t);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    QString m_path;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::vector<qint64> m_times;
    std::thread m_thread;
};

// Moves at 60 Hz for as long as `busy` says, each with the time it was sent; with a typer
// running, its bursts go between them.
struct PointerProbe {
    ViewerSession *session;
    QHash<QByteArray, qint64> sentAt;
    qint64 next = 0;

    void run(const std::function<bool()> &busy)
    {
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(16);
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            if (!busy()) {
                loop.quit();
                return;
            }
            const double x = 0.2 + double(next % 500) / 1000.0, y = 0.3 + double(next) / 1e7;
            ++next;
            sentAt.insert(moveText(x, y), nowNs());
            session->sendMove(x, y);
        });
        tick.start();
        loop.exec();
    }
};

// Worst and median delay, in milliseconds, of the probe's moves that the host logged.
std::pair<double, double> moveDelays(const PointerProbe &probe, const QList<nlohmann::ordered_json> &lines,
                                     const std::vector<qint64> &arrivals, qint64 *missing)
{
    std::vector<double> delays;
    for (qsizetype i = 0; i < lines.size() && size_t(i) < arrivals.size(); ++i) {
        if (lines[i].value("channel", "") != "input")
            continue;
        const auto it = probe.sentAt.constFind(QByteArray::fromStdString(lines[i].value("text", "")));
        if (it != probe.sentAt.constEnd())
            delays.push_back(double(arrivals[size_t(i)] - *it) / 1e6);
    }
    *missing = probe.sentAt.size() - qint64(delays.size());
    if (delays.empty())
        return {0, 0};
    std::sort(delays.begin(), delays.end());
    return {delays.back(), delays[delays.size() / 2]};
}

// Returns whether every typed message arrived, in order.
bool typingRow(ViewerSession *session, DevHostProcess &host, int chars)
{
    session->requestControl();
    if (!QTest::qWaitFor([&] { return PasteTyper::inputAllowed(session); }, 10000)) {
        std::printf("typing: control was not granted\n");
        return false;
    }
    QTest::qWait(500);
    const QString sample = QString::fromUtf8("Grüße, Жук 漢字 😀 e\u0301 — ok\r\n\tx = 42;\n");
    QString text;
    while (PasteTyper::characterCount(text) < chars)
        text += sample;
    const PasteTyper::Plan plan = PasteTyper::plan(text);
    ArrivalWatch watch(host.logPath());
    LogCounter counter(host.logPath());
    const qint64 countBefore = counter.lines();
    const qsizetype logBefore = host.logLines().size();

    // The pointer alone, to compare with.
    PointerProbe idle{session, {}, 0};
    QElapsedTimer wall;
    wall.start();
    idle.run([&] { return wall.elapsed() < 2000; });

    PointerProbe probe{session, {}, 1'000'000};
    PasteTyper typer;
    const double cpu0 = cpuSeconds();
    wall.restart();
    const qint64 startNs = nowNs();
    if (!typer.start(session, text)) {
        std::printf("typing: the typer did not start\n");
        return false;
    }
    probe.run([&] { return typer.running(); });
    const double sendS = double(wall.elapsed()) / 1000.0;
    const double cpuS = cpuSeconds() - cpu0;

    // Until the host has logged everything.
    const qint64 want = countBefore + idle.sentAt.size() + probe.sentAt.size() + plan.steps.size();
    waitFor(counter, want);
    QTest::qWait(300);
    const QList<nlohmann::ordered_json> lines = host.logLines();
    const std::vector<qint64> arrivals = watch.times();

    QList<QByteArray> typed;
    qint64 lastTypedAt = 0;
    for (qsizetype i = logBefore; i < lines.size(); ++i) {
        if (lines[i].value("channel", "") != "input")
            continue;
        const QByteArray t = QByteArray::fromStdString(lines[i].value("text", ""));
        if (t.startsWith("{\"t\":\"move\""))
            continue;
        typed << t;
        if (size_t(i) < arrivals.size())
            lastTypedAt = arrivals[size_t(i)];
    }
    QList<QByteArray> expected;
    for (const auto &step : plan.steps)
        expected << QByteArray::fromStdString(step.kind == PasteTyper::Step::Type
                ? Json{{"t", "type"}, {"text", step.text.toStdString()}}.dump()
                : Json{{"t", "key"}, {"key", step.text.toStdString()}, {"mods", Json::array()}}.dump());
    const bool inOrder = typed == expected;

    qint64 idleMissing = 0, missing = 0;
    const auto [idleWorst, idleMedian] = moveDelays(idle, lines, arrivals, &idleMissing);
    const auto [worst, median] = moveDelays(probe, lines, arrivals, &missing);
    const double typedS = lastTypedAt > 0 ? double(lastTypedAt - startNs) / 1e9 : sendS;
    std::printf("typing as keystrokes: %lld characters (%lld messages) sent in %.2f s, all at the host after %.2f s: "
                "%.0f chars/s; process CPU %.2f s\n",
        (long long)chars, (long long)plan.steps.size(), sendS, typedS, double(plan.steps.size()) / typedS, cpuS);
    std::printf("  pointer at 60 Hz while typing: %lld moves, worst delay to the host %.2f ms, median %.2f ms "
                "(%lld not seen); with nothing typed: worst %.2f ms, median %.2f ms\n",
        (long long)probe.sentAt.size(), worst, median, (long long)missing, idleWorst, idleMedian);
    std::printf("  check: %s\n", inOrder ? "every typed message arrived in order" : "FAILED: typed messages differ");
    return inOrder && missing == 0;
}

int run(int seconds, qint64 burst, int typeChars)
{
    DevService service;
    if (!service.ok()) {
        std::printf("the dev service did not start\n");
        return 1;
    }
    useLocalService(service.apiPort(), service.signalingPort());
    DevHostProcess host(service, {QStringLiteral("--approve-delay-ms"), QStringLiteral("0")});
    if (!host.waitReady()) {
        std::printf("the dev host did not start: %s\n", host.errors().constData());
        return 1;
    }
    KestroveApi api;
    const Connected c = demoToken(api);
    auto session = std::make_unique<ViewerSession>(api.accountEmail().value_or(QString()));
    await(session->initRenderer());
    await(session->start(c.token, c.hostId, QStringLiteral("approval"), std::nullopt));
    const auto ready = [&] {
        return session->hasVideo() && session->inputChannel() && session->inputChannel()->state() == DataChannelState::Open;
    };
    if (!QTest::qWaitFor(ready, 30000)) {
        std::printf("no video or no input channel: %s\n", qPrintable(session->status()));
        return 1;
    }
    QTest::qWait(1500); // the video settles

    LogCounter log(host.logPath());
    QTest::qWait(200);
    const qint64 before = log.lines(); // hello and auth

    // What the video alone costs, to take off the figures below.
    double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(4000);
    const double idleCpuPerS = (cpuSeconds() - cpu0) / (double(wall.elapsed()) / 1000.0);
    std::printf("video alone: %.1f %% of one core\n", idleCpuPerS * 100.0);

    Sender sender{session.get(), {}, 0, 0};
    qint64 total = before;

    // Paced, as a pointer moves: a timer sends what is due.
    for (int rate : {60, 250, 1000, 5000}) {
        const qint64 n = qint64(rate) * seconds;
        const qint64 start = sender.expected.size();
        sender.reset();
        cpu0 = cpuSeconds();
        wall.restart();
        qint64 sent = 0;
        QEventLoop loop;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(std::max(1, 1000 / rate));
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            const qint64 due = std::min(n, qint64(double(wall.nsecsElapsed()) * rate / 1e9) + 1);
            for (; sent < due; ++sent) {
                const auto [x, y] = position(start + sent, 1'000'000);
                sender.send(x, y);
            }
            if (sent == n)
                loop.quit();
        });
        tick.start();
        loop.exec();
        total += n;
        const qint64 got = waitFor(log, total) - (total - n);
        char what[64];
        std::snprintf(what, sizeof what, "paced %d/s for %d s:", rate, seconds);
        report(what, n, got, double(wall.elapsed()) / 1000.0, cpuSeconds() - cpu0, idleCpuPerS, sender);
        total = total - n + got;
    }

    // As fast as the GUI thread can send, yielding to the event loop between batches.
    {
        const qint64 start = sender.expected.size();
        sender.reset();
        const long rss0 = maxRssKiB();
        cpu0 = cpuSeconds();
        wall.restart();
        for (qint64 i = 0; i < burst; ++i) {
            const auto [x, y] = position(start + i, 1'000'000);
            sender.send(x, y);
            if (i % 500 == 499)
                QCoreApplication::processEvents();
        }
        const double sendS = double(wall.elapsed()) / 1000.0;
        total += burst;
        const qint64 got = waitFor(log, total) - (total - burst);
        std::printf("burst: all %lld handed to the channel in %.2f s (%.0f msg/s); peak RSS grew by %ld KiB\n",
            (long long)burst, sendS, double(burst) / sendS, maxRssKiB() - rss0);
        report("burst until all arrived:", burst, got, double(wall.elapsed()) / 1000.0, cpuSeconds() - cpu0,
            idleCpuPerS, sender);
    }

    // Every message, in order, byte for byte.
    QList<QByteArray> received;
    for (const auto &line : host.logLines())
        if (line.value("channel", "") == "input")
            received << QByteArray::fromStdString(line.value("text", ""));
    qint64 firstWrong = -1;
    for (qint64 i = 0; i < std::min(received.size(), sender.expected.size()) && firstWrong < 0; ++i)
        if (received[i] != sender.expected[i])
            firstWrong = i;
    if (received.size() == sender.expected.size() && firstWrong < 0)
        std::printf("check: all %lld messages arrived in order, byte for byte\n", (long long)received.size());
    else
        std::printf("check: FAILED: %lld sent, %lld received, first difference at %lld\n",
            (long long)sender.expected.size(), (long long)received.size(), (long long)firstWrong);
    const bool allMoves = received.size() == sender.expected.size() && firstWrong < 0;
    const bool typedAll = typeChars <= 0 || typingRow(session.get(), host, typeChars);
    await(session->dispose());
    return allMoves && typedAll ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    kestrove::bench::runInTestNetwork(argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    auto option = [&](const char *name, qint64 fallback) {
        const auto at = args.indexOf(QLatin1String(name));
        return at >= 0 ? args.value(at + 1).toLongLong() : fallback;
    };
    return run(int(option("--seconds", 5)), option("--burst", 100000), int(option("--type-chars", 20000)));
}
