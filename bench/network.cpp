// The whole viewer over an impaired network: the real window against the dev host, with every
// packet of the host going through netsim to a TURN server (coturn) and the viewer reaching the
// host's relayed address directly, so both directions of the media cross the impairment.
//
//   host ⇄ netsim ⇄ coturn ⇄ viewer
//
// All on this machine (tests/support/impaired_link.h).
//
// For each condition and codec (720p30, keyframes only at the start and when asked for) the
// viewer connects, warms up and is measured over a window of time:
//  - what the user sees, read back from the screen by screen_probe: new frames per second,
//    freezes (more than 200 ms between two new frames), time frozen, capture → screen latency;
//  - the viewer's loss repair (its stack's counters, differences over the window): NACKs, PLIs
//    and FIRs sent, retransmissions asked for / in time / too late, packets given up, keyframes
//    received, and the jitter buffer's latency at the end;
//  - the host's counters from its stats lines, over the same window;
//  - for the outage: the time from the link's return to the first new frame on screen, and
//    whether the session is still connected.
//
// network_bench [--warmup S] [--seconds S] [--runs N] [--conditions clean,loss2,loss5,outage,cap]
//               [--codecs vp8,h264] [--host devhost|browser] [--host-arg=ARG ...]
// Needs an X display (DISPLAY) and coturn's turnserver. --host browser sends from a browser's
// WebRTC stack (tools/browserhost: chromium, run in a network namespace like the rest).

#include "gui/shell/app_state.h"
#include "session/viewer_session.h"
#include "support/await.h"
#include "support/devhost_process.h"
#include "support/impaired_link.h"
#include "support/qml_app.h"
#include "support/test_env.h"
#include "bench_common.h"
#include "viewer_bench.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

using namespace kestrove;
using namespace kestrove::bench;
using namespace kestrove::test;

namespace {

// Gaps are compared with >, so exactly 200000 us is not a freeze. At 30 frames a second a new
// frame is due about every 33 ms, so a freeze means that roughly six in a row did not show.
constexpr quint64 freezeUs = 200000;
// Sent to netsim in the outage command and added to the clock to work out when the link is back;
// both uses in measure() need the same value. The help text in main() states the 3 s separately.
constexpr int outageMs = 3000;

// One kind of link. The name is what --conditions is matched against and what the tables print in
// a column 7 characters wide.
struct Condition {
    QString name;
    QStringList netsimArgs; // both directions
    // The arguments above hold for the whole run; this flag makes measure() cut the link once
    // inside the window and makes the tables show a recovery time.
    bool outage = false;
};

// Built at the first call and returned by reference, so the begin() and end() that main() takes
// from separate calls belong to the same list.
const QList<Condition> &allConditions()
{
    static const QList<Condition> list = {
        {QStringLiteral("clean"), {}},
        {QStringLiteral("loss2"), {"--loss", "2", "--delay", "30", "--jitter", "5"}},
        {QStringLiteral("loss5"), {"--loss", "5", "--delay", "30"}},
        {QStringLiteral("outage"), {"--delay", "30"}, true},
        {QStringLiteral("cap"), {"--rate-kbps", "1500", "--delay", "30"}},
    };
    return list;
}

// One run's figures. All numbers, so that the runs' median is taken figure by figure.
struct Figures {
    // New frames seen in the window, divided by the window's real length.
    double shownPerS = 0;
    double freezes = 0;
    double longestFreezeMs = 0;
    // The sum of the whole gaps that counted as freezes, not just their part beyond 200 ms.
    double frozenMs = 0;
    double frozenPct = 0;
    double latencyMedian = 0;
    double latencyP95 = 0;
    // Outage only; infinite when no new frame came after the link did (so it sorts last).
    double recoveryMs = std::numeric_limits<double>::infinity();
    double connected = 0;   // 1 when still connected at the end
    // The viewer's stack.
    double nacks = 0, plis = 0, firs = 0;
    double rtxRequested = 0, rtxInTime = 0, tooLate = 0, givenUp = 0;
    double keyframes = 0, keyframeRequestsHeld = 0;
    // The value at the end of the window, unlike the counters around it, which are differences.
    double jitterBufferMs = 0;
    double paced = 0; // frames shown later than decoded, spread out after a repair
    // The host's.
    double hostNacks = 0, hostPlis = 0, hostFirs = 0, hostRetransmitted = 0, hostKeyframes = 0, hostPackets = 0;
    // The browser host's only: frames encoded a second, what it sent and its own target (Mbit/s).
    double hostEncodedPerS = 0, hostMbps = 0, hostTargetMbps = 0;
    // netsim: packets in and dropped, host → TURN server (up) and back (down).
    double upPackets = 0, upDropped = 0, downPackets = 0, downDropped = 0;
};

// median() walks this table, so a figure added to the struct needs its pointer here too. One left
// out would keep its default in the median row, whatever the runs measured: 0, or infinity in the
// case of recoveryMs.
constexpr double Figures::*numbers[] = {&Figures::shownPerS, &Figures::freezes, &Figures::longestFreezeMs,
    &Figures::frozenMs, &Figures::frozenPct, &Figures::latencyMedian, &Figures::latencyP95, &Figures::recoveryMs,
    &Figures::connected, &Figures::nacks, &Figures::plis, &Figures::firs, &Figures::rtxRequested,
    &Figures::rtxInTime, &Figures::tooLate, &Figures::givenUp, &Figures::keyframes, &Figures::keyframeRequestsHeld,
    &Figures::jitterBufferMs, &Figures::paced, &Figures::hostNacks, &Figures::hostPlis, &Figures::hostFirs,
    &Figures::hostRetransmitted, &Figures::hostKeyframes, &Figures::hostPackets, &Figures::hostEncodedPerS,
    &Figures::hostMbps, &Figures::hostTargetMbps, &Figures::upPackets,
    &Figures::upDropped, &Figures::downPackets, &Figures::downDropped};

// The result of one measure() call. A run with ok unset failed, and error says why; a run with ok
// set can carry an error as well, when its screen figures exist but some statistics could not be
// read.
struct Run {
    bool ok = false;
    QString error;
    // The run's number within its condition and codec, counted from 1, and also the seed given to
    // the impaired link.
    int seed = 0;
    Figures fig;
};

// Reads one number from a host stats line. No line, no such key or a value that is not a number
// gives 0, so a difference against a missing first snapshot is the total since the start. The
// contains() test has to come first: operator[] on a const JSON object must not be used with a key
// it lacks.
double counter(const std::optional<nlohmann::ordered_json> &line, const char *key)
{
    return line && line->contains(key) && (*line)[key].is_number() ? (*line)[key].get<double>() : 0;
}

// Adds up the named counters of one direction, "up" or "down". Missing statistics or a missing
// direction give 0, and a key that is absent adds 0 to the sum.
double netsimCount(const std::optional<nlohmann::json> &stats, const char *direction,
    std::initializer_list<const char *> keys)
{
    if (!stats || !stats->contains(direction))
        return 0;
    double n = 0;
    for (const char *key : keys)
        n += (*stats)[direction].value(key, 0.0);
    return n;
}

// netsim counts drops by reason, so the total is the sum of the four. A new reason in its
// statistics has to be added here to show in the tables.
double dropped(const std::optional<nlohmann::json> &stats, const char *direction)
{
    return netsimCount(stats, direction, {"droppedLoss", "droppedQueue", "droppedOutage", "droppedSend"});
}

// A missing session, a missing peer connection or an exception while waiting for the counters
// gives nullopt. measure() then still reports what was seen on the screen and notes that the
// viewer's statistics are missing.
std::optional<InboundVideoStats> viewerStats(ViewerSession *session)
{
    if (!session || !session->peerConnection())
        return std::nullopt;
    try {
        return await(session->peerConnection()->getStats(), 5000);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The host's and netsim's counters between two snapshots (none at the start: since the start).
void hostAndLinkFigures(Figures &f, const std::optional<nlohmann::ordered_json> &host0,
    const std::optional<nlohmann::ordered_json> &host1, const std::optional<nlohmann::json> &net0,
    const std::optional<nlohmann::json> &net1, double seconds)
{
    // The failure path in measure() passes 0 because it has no window to divide by; the two rates
    // then stay 0 while the counts below are still filled in.
    if (seconds > 0) {
        f.hostEncodedPerS = (counter(host1, "framesEncoded") - counter(host0, "framesEncoded")) / seconds;
        // Bytes to megabits a second: 2,500,000 bytes more over 10 s are 20,000,000 bits, so 2
        // Mbit/s.
        f.hostMbps = (counter(host1, "bytesSent") - counter(host0, "bytesSent")) * 8 / seconds / 1e6;
    }
    // A current setting and not a running count, so the later snapshot's value is taken as it is:
    // 1500000 becomes 1.5.
    f.hostTargetMbps = counter(host1, "targetBitrate") / 1e6;
    f.hostNacks = counter(host1, "nacks") - counter(host0, "nacks");
    f.hostPlis = counter(host1, "plis") - counter(host0, "plis");
    f.hostFirs = counter(host1, "firs") - counter(host0, "firs");
    f.hostRetransmitted = counter(host1, "retransmitted") - counter(host0, "retransmitted");
    f.hostKeyframes = counter(host1, "keyframes") - counter(host0, "keyframes");
    f.hostPackets = counter(host1, "packets") - counter(host0, "packets");
    // The packets that entered netsim in this direction, including those it then dropped, so
    // dropped over packets gives the share lost.
    f.upPackets = netsimCount(net1, "up", {"inPackets"}) - netsimCount(net0, "up", {"inPackets"});
    f.downPackets = netsimCount(net1, "down", {"inPackets"}) - netsimCount(net0, "down", {"inPackets"});
    f.upDropped = dropped(net1, "up") - dropped(net0, "up");
    f.downDropped = dropped(net1, "down") - dropped(net0, "down");
}

// One run from start to end: sets up a fresh link and host, connects the shared window, warms up,
// takes a snapshot of the counters on either side of the window and works out the figures from the
// probe's samples. The early returns leave ok unset. Once connecting was tried, each way out goes
// through disconnectSession(), because the next run uses the same app.
Run measure(QmlApp &app, const DevService &service, const Condition &condition, const QString &codec, int warmupS,
    int seconds, int seed, const QString &hostProgram, const QStringList &hostExtra)
{
    Run run;
    run.seed = seed;
    // Declared before the host, which sends through it, so that it is destroyed after the host.
    ImpairedLink link(condition.netsimArgs, seed);
    if (!link.error().isEmpty()) {
        run.error = link.error();
        return run;
    }
    // The order of the arguments is the bench's own, then the link's, then those given with
    // --host-arg.
    DevHostProcess host(service,
        QStringList{"--codec", codec, "--width", "1280", "--height", "720", "--stamp", "--moving-window",
            // Access at once: the dev host's default half-second stands for a person approving.
            "--approve-delay-ms", "0",
            // Keyframes only when the viewer asks: a regular one would hide what its requests do.
            "--gop", "0"}
            + link.hostArgs() + hostExtra,
        hostProgram);
    if (!host.waitReady()) {
        run.error = QStringLiteral("the dev host did not start: ") + QString::fromUtf8(host.errors());
        return run;
    }
    // With the defaults the last argument is 10 + 50 + 90 = 150: room for connecting, which may
    // take 60 s, the warm-up and the window, with 30 s to spare.
    StampProbe probe(pictureOnScreen(app), 720, warmupS + seconds + 90);
    QTest::qWait(200);
    // A negative result means that no picture came in time.
    if (connectToDemoDevice(app, probe, 60000) < 0) {
        run.error = QStringLiteral("no picture within 60 s; the host said: ") + QString::fromUtf8(host.errors().right(3000));
        // With no first snapshots the figures are totals since the start. They show how far the
        // media got, and main() prints them in the line of the failed run.
        hostAndLinkFigures(run.fig, std::nullopt, host.lastStats(), std::nullopt, link.stats(), 0);
        disconnectSession(app);
        return run;
    }

    QTest::qWait(warmupS * 1000);
    // The waits below run the event loop, in which the session may be deleted; the QPointer is
    // then null instead of dangling, and each later use tests it.
    QPointer<ViewerSession> session = app.state()->session();
    bool failed = false;
    // The context object of the connection below. It is declared after `failed`, so it is
    // destroyed first, and the lambda can't run once the variables it refers to are gone.
    QObject watch;
    if (session)
        QObject::connect(session, &ViewerSession::statusChanged, &watch, [&] {
            // These texts have to match what the session reports as its status. The flag is not
            // cleared again: a session that failed and came back within the window still counts as
            // not connected.
            const QString s = session->status();
            if (s == QStringLiteral("connection failed") || s == QStringLiteral("closed")
                || s == QStringLiteral("server disconnected") || s.startsWith(QStringLiteral("error")))
                failed = true;
        });
    // Reading the viewer's counters can take a while, so t0 is taken after the first snapshots and
    // t1 before the last ones. The wait stays out of the screen's window, and the counters span
    // slightly more time than the screen figures.
    const auto viewer0 = viewerStats(session);
    const auto host0 = host.lastStats();
    const auto net0 = link.stats();
    const quint64 t0 = nowUs();

    // 0 stands for a run without an outage; the recovery test in the loop over the samples relies
    // on it.
    quint64 linkBack = 0;
    if (condition.outage) {
        // 10 s into the window, earlier when the window is short, so that recovery fits in it.
        const int atMs = std::min(10000, seconds * 1000 / 3);
        // With a window of 50 s the outage starts after 10 s; with one of 15 s it starts after
        // 15000 / 3 = 5 s.
        QTest::qWait(atMs);
        link.command("outage " + QByteArray::number(outageMs));
        // The expected end of the outage on this process's clock, counted from when the command
        // was issued; netsim is not asked. In a window of 4 s the outage starts after 1.3 s and
        // would end at 4.3 s, past the window, so no recovery is found.
        linkBack = nowUs() + quint64(outageMs) * 1000;
        // The rest of the window, outage included: 40 s of the default 50.
        QTest::qWait(std::max(0, seconds * 1000 - atMs));
    } else {
        QTest::qWait(seconds * 1000);
    }

    const quint64 t1 = nowUs();
    const auto viewer1 = viewerStats(session);
    const auto host1 = host.lastStats();
    const auto net1 = link.stats();
    Figures &f = run.fig;

    std::vector<double> latencies;
    // Starting at t0 makes a picture that already stood still at the start count from there on,
    // and not from its last frame during the warm-up.
    quint64 previous = t0;
    // The gaps are unsigned differences, so the samples have to come in the order in which they
    // were seen.
    for (const auto &[seen, stamp] : probe.samples()) {
        if (seen <= t0 || seen > t1)
            continue;
        latencies.push_back(StampProbe::latencyMs(seen, stamp));
        // Frames seen at 0, 33 and 350 ms make one freeze of 317 ms; the gap of 33 ms does not
        // count.
        if (seen - previous > freezeUs) {
            ++f.freezes;
            f.frozenMs += double(seen - previous) / 1000.0;
            f.longestFreezeMs = std::max(f.longestFreezeMs, double(seen - previous) / 1000.0);
        }
        previous = seen;
        // Infinity means that no frame has been found yet, so the first one at or after the link's
        // return sets the time and later ones leave it alone.
        if (linkBack && seen >= linkBack && std::isinf(f.recoveryMs))
            f.recoveryMs = double(seen - linkBack) / 1000.0;
    }
    // Frozen up to the end of the window counts too.
    if (t1 - previous > freezeUs) {
        // Needed when the picture does not come back: the loop above closes a gap only when a new
        // frame ends it. If the window had no new frame, `previous` is still t0 and the whole
        // window is one freeze.
        ++f.freezes;
        f.frozenMs += double(t1 - previous) / 1000.0;
        f.longestFreezeMs = std::max(f.longestFreezeMs, double(t1 - previous) / 1000.0);
    }
    // The measured length, since the waits can take longer than the seconds asked for.
    const double wallS = double(t1 - t0) / 1e6;
    f.shownPerS = double(latencies.size()) / wallS;
    f.frozenPct = 100.0 * f.frozenMs / (wallS * 1000.0);
    f.latencyMedian = percentile(latencies, 0.5);
    f.latencyP95 = percentile(latencies, 0.95);
    // Has to be read before disconnectSession() below, which ends the connection on purpose.
    f.connected = session && !failed && session->peerConnection()
            && session->peerConnection()->connectionState() == PeerConnectionState::Connected
        ? 1
        : 0;

    // Differences need both snapshots. Without one of them the viewer's figures stay 0 and the run
    // carries an error, but it still counts as measured.
    if (viewer0 && viewer1) {
        // The counters are unsigned, so a plain subtraction would wrap to a huge number if one had
        // started again: 5 then 12 gives 7, 12 then 5 gives 0.
        const auto diff = [](quint64 a, quint64 b) { return double(b >= a ? b - a : 0); };
        f.nacks = diff(viewer0->nacksSent, viewer1->nacksSent);
        f.plis = diff(viewer0->plisSent, viewer1->plisSent);
        f.firs = diff(viewer0->firsSent, viewer1->firsSent);
        f.rtxRequested = diff(viewer0->retransmissionsRequested, viewer1->retransmissionsRequested);
        f.rtxInTime = diff(viewer0->retransmissionsInTime, viewer1->retransmissionsInTime);
        f.tooLate = diff(viewer0->packetsTooLate, viewer1->packetsTooLate);
        f.givenUp = diff(viewer0->packetsGivenUp, viewer1->packetsGivenUp);
        f.keyframes = diff(viewer0->keyframesReceived, viewer1->keyframesReceived);
        f.keyframeRequestsHeld = diff(viewer0->keyframeRequestsHeld, viewer1->keyframeRequestsHeld);
        f.jitterBufferMs = viewer1->jitterBufferLatencyMs;
        f.paced = diff(viewer0->framesPaced, viewer1->framesPaced);
    } else {
        run.error = QStringLiteral("the viewer's statistics could not be read");
    }
    hostAndLinkFigures(f, host0, host1, net0, net1, double(t1 - t0) / 1e6);
    // An error about the viewer's statistics, set just above, is kept and not replaced by this
    // one.
    if (!host1 && run.error.isEmpty())
        run.error = QStringLiteral("the dev host wrote no stats line");

    // The viewer leaves while the host still runs, and the host stops while the link is still
    // there.
    disconnectSession(app);
    host.stop();
    run.ok = true;
    return run;
}

// Takes the median of each figure by itself over the runs that worked, so one row can combine
// values from different runs. Without such a run the figures are 0, but failedRow() keeps those
// rows out of the tables.
Figures median(const QList<Run> &runs)
{
    Figures m;
    for (double Figures::*field : numbers) {
        std::vector<double> v;
        for (const Run &r : runs)
            if (r.ok)
                v.push_back(r.fig.*field);
        // An outage run without recovery has infinity here: 300, none and 500 ms sort to 300, 500,
        // infinity and give 500. Of just 300 and none, the mean of the middle two is infinite,
        // which recovery() prints as "none".
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        m.*field = n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    return m;
}

// The runs of one condition with one codec, which make one row in each table.
struct Result {
    QString condition;
    QString codec;
    bool outage = false;
    QList<Run> runs;
};

// The flag is tested first because recoveryMs is infinite in runs without an outage too; those
// show "-", and "none" is kept for an outage after which no new frame came.
QString recovery(const Result &r, const Figures &f)
{
    if (!r.outage)
        return QStringLiteral("-");
    return std::isinf(f.recoveryMs) ? QStringLiteral("none") : QStringLiteral("%1 ms").arg(f.recoveryMs, 0, 'f', 0);
}

// A row whose runs all failed says so instead of showing zeros.
bool failedRow(const Result &r)
{
    // One run that worked is enough for a normal row, since median() skips the others. On an empty
    // list any_of is false, which leads to the "no run" text.
    if (std::any_of(r.runs.begin(), r.runs.end(), [](const Run &run) { return run.ok; }))
        return false;
    std::printf("%-7s %-5s failed: %s\n", qPrintable(r.condition), qPrintable(r.codec),
        r.runs.isEmpty() ? "no run" : qPrintable(r.runs.first().error));
    return true;
}

} // namespace

// Checks the options before it starts the service, then measures each condition with each codec
// and prints the tables at the end. The exit code is 2 for a wrong option value and 1 when the
// service or the sign-in fails; failed runs are reported in the output and leave it at 0.
int main(int argc, char *argv[])
{
    // Comes before QGuiApplication, which removes the options it knows from argv: the bench
    // started again inside the network namespace gets the complete command line.
    kestrove::bench::runInTestNetwork(argv);
    QGuiApplication qapp(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "The viewer window against the dev host over an impaired link (netsim in front of coturn).\n"
        "Conditions: clean (no impairment), loss2 (2 % loss each way, 30 ± 5 ms one way), loss5 (5 %, 30 ms),\n"
        "outage (30 ms; 3 s both ways, 10 s into the window), cap (1.5 Mbit/s each way, 30 ms).\n"
        "Needs an X display (DISPLAY) and turnserver (coturn)."));
    const QCommandLineOption warmup(QStringLiteral("warmup"), QStringLiteral("Warm-up seconds."), QStringLiteral("s"),
        QStringLiteral("10"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Measured seconds."), QStringLiteral("s"),
        QStringLiteral("50"));
    const QCommandLineOption runs(QStringLiteral("runs"),
        QStringLiteral("Runs of each condition and codec; the median is shown."), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption conditions(QStringLiteral("conditions"), QStringLiteral("Conditions to measure."),
        QStringLiteral("list"), QStringLiteral("clean,loss2,loss5,outage,cap"));
    const QCommandLineOption codecs(QStringLiteral("codecs"), QStringLiteral("Codecs to measure."), QStringLiteral("list"),
        QStringLiteral("vp8,h264"));
    const QCommandLineOption hostOption(QStringLiteral("host"),
        QStringLiteral("devhost, or browser: a host on a browser's WebRTC stack (tools/browserhost)."),
        QStringLiteral("host"), QStringLiteral("devhost"));
    p.addHelpOption();
    const QCommandLineOption hostArg(QStringLiteral("host-arg"),
        QStringLiteral("One more argument for the host's command line (repeatable), e.g. --host-arg=--no-fec."),
        QStringLiteral("arg"));
    p.addOptions({warmup, seconds, runs, conditions, codecs, hostOption, hostArg});
    // Prints a message and exits by itself on --help or on an option it does not know.
    p.process(qapp);

    // toInt() gives 0 for text that is not a number, so such a value ends up as the lower limit:
    // no warm-up, a window of 1 s, one run.
    const int warmupS = std::max(0, p.value(warmup).toInt());
    const int measuredS = std::max(1, p.value(seconds).toInt());
    const int runCount = std::max(1, p.value(runs).toInt());
    QList<Condition> chosen;
    // The conditions run in the order given, and one named twice is measured twice. Empty parts
    // are skipped, so "loss2,,cap" is two conditions.
    for (const QString &name : p.value(conditions).split(u',', Qt::SkipEmptyParts)) {
        const auto it = std::find_if(
            allConditions().begin(), allConditions().end(), [&](const Condition &c) { return c.name == name; });
        if (it == allConditions().end()) {
            std::fprintf(stderr, "unknown condition %s\n", qPrintable(name));
            return 2;
        }
        chosen.append(*it);
    }
    const QStringList codecList = p.value(codecs).split(u',', Qt::SkipEmptyParts);
    for (const QString &codec : codecList)
        if (codec != QStringLiteral("vp8") && codec != QStringLiteral("h264")) {
            std::fprintf(stderr, "unknown codec %s\n", qPrintable(codec));
            return 2;
        }

    // Both host programs are started by the same code in measure() with the same arguments; just
    // the path differs.
    QString hostProgram = QString::fromLatin1(DevHostProcess::devHostProgram);
    if (p.value(hostOption) == QStringLiteral("browser")) {
        if (DevHostProcess::browser().isEmpty()) {
            std::fprintf(stderr, "--host browser needs chromium (scripts/install-deps.sh installs it)\n");
            return 2;
        }
        hostProgram = QString::fromLatin1(DevHostProcess::browserHostProgram);
    } else if (p.value(hostOption) != QStringLiteral("devhost")) {
        std::fprintf(stderr, "unknown host %s\n", qPrintable(p.value(hostOption)));
        return 2;
    }

    // One service and one signed-in window serve all the runs, while the link and the host are new
    // in each.
    DevService service;
    if (!service.ok()) {
        std::printf("the dev service did not start\n");
        return 1;
    }
    // The ports are known once the service is up, and the app has to be pointed at them before it
    // signs in.
    useLocalService(service.apiPort(), service.signalingPort());
    prepareUiForTests();
    QmlApp app;
    if (!signIn(app)) {
        std::printf("sign-in failed\n");
        return 1;
    }

    QList<Result> results;
    for (const Condition &condition : chosen)
        for (const QString &codec : codecList) {
            Result result{condition.name, codec, condition.outage, {}};
            // The seed is i + 1, so run 1 with vp8 and run 1 with h264 give the link the same
            // seed.
            for (int i = 0; i < runCount; ++i) {
                std::printf("measuring %s %s, run %d of %d ...\n", qPrintable(condition.name), qPrintable(codec), i + 1,
                    runCount);
                std::fflush(stdout);
                result.runs.append(
                    measure(app, service, condition, codec, warmupS, measuredS, i + 1, hostProgram, p.values(hostArg)));
                // Tests the error and not ok, so that a run that worked but lacks some statistics
                // is mentioned too.
                if (!result.runs.last().error.isEmpty())
                    std::printf("  %s\n", qPrintable(result.runs.last().error));
            }
            results.append(result);
        }

    std::printf("\n720p30 from %s, warm-up %d s, measured %d s, median of %d run(s); freeze: > %llu ms without a new "
                "frame on screen\n",
        qPrintable(p.value(hostOption)), warmupS, measuredS, runCount, freezeUs / 1000);
    // The widths here and in the row format below belong together: "%5.0f ms" fills the same 8
    // characters as "%8s".
    std::printf("\n%-7s %-5s %8s %8s %8s %9s %7s %15s %10s %9s\n", "cond", "codec", "shown/s", "freezes", "longest",
        "frozen", "frozen", "latency med/p95", "recovery", "connected");
    for (const Result &r : results) {
        if (failedRow(r))
            continue;
        const Figures f = median(r.runs);
        // Counted over the runs instead of taken from the median. With three runs, one failed and
        // two connected at the end, the column shows 2/3.
        const auto connected = std::count_if(
            r.runs.begin(), r.runs.end(), [](const Run &run) { return run.ok && run.fig.connected > 0; });
        std::printf("%-7s %-5s %8.1f %8.0f %5.0f ms %6.0f ms %6.1f%% %7.1f/%5.1f ms %10s %7lld/%lld\n",
            qPrintable(r.condition), qPrintable(r.codec), f.shownPerS, f.freezes, f.longestFreezeMs, f.frozenMs,
            f.frozenPct, f.latencyMedian, f.latencyP95, qPrintable(recovery(r, f)), qlonglong(connected),
            qlonglong(r.runs.size()));
    }

    std::printf("\nviewer: feedback sent, retransmissions (asked for / here in time / too late), packets given up, "
                "frames paced after a repair\n");
    std::printf("%-7s %-5s %6s %5s %5s %22s %9s %10s %9s %6s\n", "cond", "codec", "NACKs", "PLIs", "FIRs",
        "rtx asked/in time/late", "given up", "keyframes", "jb ms", "paced");
    for (const Result &r : results) {
        if (failedRow(r))
            continue;
        const Figures f = median(r.runs);
        std::printf("%-7s %-5s %6.0f %5.0f %5.0f %8.0f/%7.0f/%5.0f %9.0f %10.0f %9.0f %6.0f\n", qPrintable(r.condition),
            qPrintable(r.codec), f.nacks, f.plis, f.firs, f.rtxRequested, f.rtxInTime, f.tooLate, f.givenUp,
            f.keyframes, f.jitterBufferMs, f.paced);
    }

    std::printf("\nhost: what it received and sent (NACKed = packets asked for again)\n");
    std::printf("%-7s %-5s %7s %5s %5s %13s %10s %9s %9s %6s %7s\n", "cond", "codec", "NACKed", "PLIs", "FIRs",
        "retransmitted", "keyframes", "packets", "encoded/s", "Mbit/s", "target");
    for (const Result &r : results) {
        if (failedRow(r))
            continue;
        const Figures f = median(r.runs);
        std::printf("%-7s %-5s %7.0f %5.0f %5.0f %13.0f %10.0f %9.0f %9.1f %6.2f %7.2f\n", qPrintable(r.condition),
            qPrintable(r.codec), f.hostNacks, f.hostPlis, f.hostFirs, f.hostRetransmitted, f.hostKeyframes, f.hostPackets,
            f.hostEncodedPerS, f.hostMbps, f.hostTargetMbps);
    }

    // The single runs behind the medians, so that their spread and any errors can be seen.
    std::printf("\nruns:\n");
    for (const Result &r : results)
        for (qsizetype i = 0; i < r.runs.size(); ++i) {
            const Run &run = r.runs[i];
            const Figures &f = run.fig;
            std::printf("%s %s #%lld (seed %d): ", qPrintable(r.condition), qPrintable(r.codec), qlonglong(i + 1), run.seed);
            // For a failed run the figures count from the start of the host and the link. They are
            // all 0 when it failed before connecting was tried.
            if (!run.ok) {
                std::printf("failed: %s; since the start: host PLIs %.0f FIRs %.0f retransmitted %.0f keyframes %.0f "
                            "packets %.0f; netsim up %.0f packets (%.0f dropped), down %.0f (%.0f dropped)\n",
                    qPrintable(run.error), f.hostPlis, f.hostFirs, f.hostRetransmitted, f.hostKeyframes, f.hostPackets,
                    f.upPackets, f.upDropped, f.downPackets, f.downDropped);
                continue;
            }
            // The qPrintable() pointers refer to temporaries that live until this call ends, so
            // they can't be stored in a variable beforehand and printed later.
            std::printf("shown %.1f/s, freezes %.0f (longest %.0f ms), frozen %.0f ms (%.1f%%), latency %.1f/%.1f ms, "
                        "%s%s; viewer NACKs %.0f PLIs %.0f FIRs %.0f, rtx %.0f/%.0f/%.0f, given up %.0f, "
                        "keyframes %.0f (requests held %.0f), jb %.0f ms, paced %.0f; host NACKed %.0f PLIs %.0f FIRs %.0f "
                        "retransmitted %.0f keyframes %.0f packets %.0f; netsim up %.0f packets (%.0f dropped), "
                        "down %.0f (%.0f dropped)%s%s\n",
                f.shownPerS, f.freezes, f.longestFreezeMs, f.frozenMs, f.frozenPct, f.latencyMedian, f.latencyP95,
                r.outage ? qPrintable("recovery " + recovery(r, f) + ", ") : "",
                f.connected > 0 ? "connected" : "not connected", f.nacks, f.plis, f.firs,
                f.rtxRequested, f.rtxInTime, f.tooLate, f.givenUp, f.keyframes, f.keyframeRequestsHeld, f.jitterBufferMs,
                f.paced, f.hostNacks, f.hostPlis, f.hostFirs, f.hostRetransmitted, f.hostKeyframes, f.hostPackets, f.upPackets,
                f.upDropped, f.downPackets, f.downDropped, run.error.isEmpty() ? "" : "; ", qPrintable(run.error));
        }
    return 0;
}
