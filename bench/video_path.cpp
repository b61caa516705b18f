// The whole viewer's video path, measured as a user sees it: the real window and session
// screen on the X display (Xvfb, no GPU), against the dev host streaming a desktop with a
// moving window over loopback.
//
// For each stream (720p30 and 1080p30, H.264 and VP8, 4 Mbit/s; 2160p30 at 12 Mbit/s from a
// scene the dev host encoded once and sends in a loop; "enlarged", 720p H.264 shown in a
// 1920x1080 area; "-motion" after the codec: a scene where every pixel changes every frame, as
// a video played full screen; any stream with "@1080" appended is shown in a 1920x1080 area, with
// "@1to1" at one video pixel per screen pixel in a 2560x1440 area, scroll bars where larger) the viewer
// connects, warms up, and is then measured over a window of time:
//  - this process's CPU as % of one core, split by thread name (/proc/self/task/*/comm), and
//    the X server's beside it (it copies what the viewer paints);
//  - PSS (/proc/self/smaps_rollup);
//  - frames decoded but never shown (the renderer's and the view's counters);
// and then, in a window of its own (reading the screen costs the X server 3 % of a core, which
// the CPU window must not count):
//  - frames presented per second, read back from the screen;
//  - capture → on-screen latency: the host stamps each frame with its CLOCK_MONOTONIC capture
//    time and screen_probe, a separate process, reads the stamp back from what the X server
//    shows, polling every millisecond through MIT-SHM;
//  - Connect pressed → first picture on screen (read the same way).
// Before all that, cold start → sign-in screen painted, with the real viewer binary.
//
// video_path_bench [--warmup S] [--seconds S] [--streams 720p-h264,1080p-h264,720p-vp8,1080p-vp8,...]
// Needs an X display (DISPLAY) of at least 1920x1140 for the larger areas (2560x1500 for @1to1); the picture area is
// 1280x720 otherwise. KESTROVE_VIDEO_PATH chooses the path as in the viewer.

#include "gui/shell/app_state.h"
#include "bench_common.h"
#include "session/viewer_session.h"
#include "support/devhost_process.h"
#include "support/qml_app.h"
#include "support/test_env.h"
#include "gui/video/video_path.h"
#include "gui/video/video_view.h"
#include "viewer_bench.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QProcess>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <cstdio>
#include <unistd.h>

using namespace kestrove;
using namespace kestrove::bench;
using namespace kestrove::test;

namespace {

// CPU ticks of each live thread of this process, by thread name.
QMap<QString, qint64> threadTicks()
{
    QMap<QString, qint64> ticks;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // After the name: state is field 3, utime 14 and stime 15 (1-based, whole line).
        ticks[tid + u'\t' + name] = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }
    return ticks;
}

double pssMiB()
{
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// Thread names with their numbers folded ("llvmpipe-3" → "llvmpipe-*").
QString threadKind(const QString &name)
{
    QString kind = name;
    kind.replace(QRegularExpression(QStringLiteral("[0-9]+")), QStringLiteral("*"));
    return kind;
}

// The X server of DISPLAY (Xvfb or Xorg), or 0.
qint64 xServerPid()
{
    const QByteArray display = qgetenv("DISPLAY").split('.').value(0);
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline(proc.filePath(pid + QStringLiteral("/cmdline")));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        const QByteArray program = args.value(0).mid(args.value(0).lastIndexOf('/') + 1);
        if ((program == "Xvfb" || program == "Xorg" || program == "X") && args.contains(display))
            return pid.toLongLong();
    }
    return 0;
}

// CPU seconds of a process so far (all its threads).
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!pid || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

struct Stream {
    QString name;
    QString codec;
    QSize size;
    QSize area = pictureArea; // where the picture is shown
    double loopSeconds = 0;   // > 0: the dev host sends a scene it encoded once, in a loop
    int bitrateKbps = 4000;
    bool fullMotion = false;  // every pixel changes every frame
    bool oneToOne = false;    // shown one video pixel per screen pixel (scroll bars when larger)
};

struct Figures {
    QString stream;
    double cpu = 0;
    double xServerCpu = -1;
    QList<std::pair<QString, double>> threads;
    double pss = 0;
    double shownPerS = 0;
    double neverShownPct = 0;
    quint64 decoded = 0;
    double latencyMedian = 0;
    double latencyP95 = 0;
    double firstPictureMs = -1;
};

void writeSettings(const QString &configDir, const DevService &service)
{
    QDir().mkpath(configDir + QStringLiteral("/kestrove-viewer"));
    QFile f(configDir + QStringLiteral("/kestrove-viewer/settings.json"));
    f.open(QIODevice::WriteOnly);
    f.write(QStringLiteral("{\"serviceBaseUrl\": \"%1\", \"signalingUrl\": \"%2\", \"iceServers\": [], "
                           "\"caCertificates\": [\"%3\"]}")
                .arg(service.baseUrl(), service.signalingUrl(), TestCerts::get().caPem())
                .toUtf8());
}

// Cold start of the real binary until its sign-in screen is painted, median of `runs`.
double coldStartMs(const DevService &service, int runs)
{
    QTemporaryDir config;
    writeSettings(config.path(), service);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QProcess probe;
        probe.start(QStringLiteral(KESTROVE_SCREEN_PROBE), {QStringLiteral("painted"), QStringLiteral("20")});
        probe.waitForStarted();
        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        viewer.setProcessEnvironment(env);
        const quint64 t0 = nowUs();
        viewer.start(QStringLiteral(KESTROVE_VIEWER), {});
        probe.waitForFinished(25000);
        const QList<QByteArray> f = probe.readAllStandardOutput().trimmed().split(' ');
        if (f.size() == 2)
            times.push_back(double(f[1].toULongLong() - t0) / 1000.0);
        viewer.kill();
        viewer.waitForFinished();
        QTest::qWait(300);
    }
    return percentile(times, 0.5);
}

Figures measure(QmlApp &app, const DevService &service, const Stream &stream, int warmupS, int seconds, int latencyS)
{
    Figures fig;
    fig.stream = stream.name;
    QStringList args{QStringLiteral("--codec"), stream.codec, QStringLiteral("--width"),
        QString::number(stream.size.width()), QStringLiteral("--height"), QString::number(stream.size.height()),
        QStringLiteral("--bitrate"), QString::number(stream.bitrateKbps), QStringLiteral("--moving-window"),
        QStringLiteral("--stamp"), QStringLiteral("--loop"), QString::number(stream.loopSeconds),
        // Access at once: the dev host's default half-second stands for a person approving.
        QStringLiteral("--approve-delay-ms"), QStringLiteral("0")};
    if (stream.fullMotion)
        args << QStringLiteral("--full-motion");
    DevHostProcess host(service, args);
    // A looped scene is encoded before the host registers.
    if (!host.waitReady(120000)) {
        std::printf("%s: the dev host did not start: %s\n", qPrintable(stream.name), host.errors().constData());
        return fig;
    }
    app.window()->resize(stream.area.width(), stream.area.height() + toolbarHeight);
    QTest::qWait(300);
    const QRect picture(app.window()->mapToGlobal(QPoint(0, toolbarHeight)), stream.area);
    auto probe = std::make_unique<StampProbe>(picture, stream.size.height(), warmupS + seconds + latencyS + 60);
    QTest::qWait(200);

    fig.firstPictureMs = connectToDemoDevice(app, *probe);
    if (fig.firstPictureMs < 0) {
        std::printf("%s: no picture within 30 s\n", qPrintable(stream.name));
        return fig;
    }
    if (stream.oneToOne) {
        // Scrolled to the top-left corner, where the stamp is, at its own size.
        app.click(app.find(QStringLiteral("scaleButton")));
        // Away from the button, whose tool tip would cover the stamp.
        QTest::mouseMove(app.window(), QPoint(4, 4));
        QTest::qWait(1000);
        probe = std::make_unique<StampProbe>(QRect(picture.topLeft(), stream.size), stream.size.height(),
            warmupS + seconds + latencyS + 60);
    }

    QTest::qWait(warmupS * 1000);
    probe->pause();
    QTest::qWait(100);
    ViewerSession *session = app.state()->session();
    VideoRenderer *renderer = session ? session->renderer() : nullptr;
    auto *view = qobject_cast<VideoView *>(app.find(QStringLiteral("videoOutput")));
    const VideoFrameStats stats0 = renderer ? renderer->frameStats() : VideoFrameStats{};
    const quint64 presented0 = view ? view->framesPresented() : stats0.delivered;
    const auto ticks0 = threadTicks();
    const qint64 xServer = xServerPid();
    const double xCpu0 = processCpuSeconds(xServer);
    const double cpu0 = bench::cpuSeconds();
    const quint64 t0 = nowUs();

    QTest::qWait(seconds * 1000);

    const double wallS = double(nowUs() - t0) / 1e6;
    const double cpuS = bench::cpuSeconds() - cpu0;
    if (xServer)
        fig.xServerCpu = 100.0 * (processCpuSeconds(xServer) - xCpu0) / wallS;
    const auto ticks1 = threadTicks();
    const VideoFrameStats stats1 = renderer ? renderer->frameStats() : VideoFrameStats{};
    const quint64 presented1 = view ? view->framesPresented() : stats1.delivered;
    fig.pss = pssMiB();
    fig.cpu = 100.0 * cpuS / wallS;
    const double tick = double(sysconf(_SC_CLK_TCK));
    QMap<QString, double> byKind;
    for (auto it = ticks1.begin(); it != ticks1.end(); ++it)
        byKind[threadKind(it.key().section(u'\t', 1))] += double(it.value() - ticks0.value(it.key(), 0)) / tick;
    for (auto it = byKind.begin(); it != byKind.end(); ++it)
        if (it.value() > 0)
            fig.threads.append({it.key(), 100.0 * it.value() / wallS});
    std::sort(fig.threads.begin(), fig.threads.end(), [](auto &a, auto &b) { return a.second > b.second; });

    // Latency and frames shown, read from the screen, in a window of their own.
    probe->resume();
    QTest::qWait(200);
    const qsizetype samples0 = probe->samples().size();
    const quint64 l0 = nowUs();
    QTest::qWait(latencyS * 1000);
    const double latencyWallS = double(nowUs() - l0) / 1e6;
    const auto &samples = probe->samples();
    // A looped scene's stamps are the send time modulo the loop's length.
    const quint64 periodUs = stream.loopSeconds > 0
        ? quint64(qMax(2, qRound(stream.loopSeconds * 30))) * quint64(1000000 / 30)
        : 0;
    std::vector<double> latencies;
    for (qsizetype i = samples0; i < samples.size(); ++i) {
        const auto [seen, stamp] = samples[i];
        latencies.push_back(periodUs ? double((seen - stamp) % periodUs) / 1000.0 : StampProbe::latencyMs(seen, stamp));
    }
    fig.shownPerS = double(latencies.size()) / latencyWallS;
    fig.latencyMedian = percentile(latencies, 0.5);
    fig.latencyP95 = percentile(latencies, 0.95);
    fig.decoded = stats1.decoded - stats0.decoded;
    const quint64 shown = presented1 - presented0;
    fig.neverShownPct = fig.decoded ? 100.0 * double(fig.decoded > shown ? fig.decoded - shown : 0) / double(fig.decoded) : 0;

    disconnectSession(app);
    host.stop();
    app.window()->resize(pictureArea.width(), pictureArea.height() + toolbarHeight);
    return fig;
}

} // namespace

int main(int argc, char *argv[])
{
    kestrove::bench::runInTestNetwork(argv);
    QGuiApplication qapp(argc, argv);
    QCommandLineParser p;
    const QCommandLineOption warmup(QStringLiteral("warmup"), QStringLiteral("Warm-up seconds."), QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Measured seconds."), QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption streams(QStringLiteral("streams"), QStringLiteral("Streams to measure."), QStringLiteral("list"),
        QStringLiteral("720p-h264,1080p-h264,720p-vp8,1080p-vp8,720p-h264-motion"));
    const QCommandLineOption latencySeconds(QStringLiteral("latency-seconds"),
        QStringLiteral("Seconds of reading the picture back from the screen, after the CPU window."), QStringLiteral("s"),
        QStringLiteral("15"));
    const QCommandLineOption coldRuns(QStringLiteral("cold-runs"), QStringLiteral("Cold starts to take the median of."), QStringLiteral("n"), QStringLiteral("3"));
    p.addHelpOption();
    p.addOptions({warmup, seconds, latencySeconds, streams, coldRuns});
    p.process(qapp);

    DevService service;
    if (!service.ok()) {
        std::printf("the dev service did not start\n");
        return 1;
    }
    useLocalService(service.apiPort(), service.signalingPort());
    const int cold = p.value(coldRuns).toInt();
    const double coldMs = cold > 0 ? coldStartMs(service, cold) : -1;

    prepareUiForTests();
    const char *pathName = videoPath() == VideoPath::Software ? "software" : videoPath() == VideoPath::Gpu ? "gpu" : "gl-image";
    std::printf("video path: %s\n", pathName);
    QmlApp app;
    if (!signIn(app)) {
        std::printf("sign-in failed\n");
        return 1;
    }

    QList<Figures> results;
    for (const QString &name : p.value(streams).split(u',', Qt::SkipEmptyParts)) {
        const QString base = name == u"enlarged" ? QStringLiteral("720p-h264@1080") : name;
        QString kind = base.section(u'@', 0, 0);
        const bool fullMotion = kind.endsWith(QStringLiteral("-motion"));
        if (fullMotion)
            kind.chop(7);
        Stream stream{name, kind.endsWith(QStringLiteral("h264")) ? QStringLiteral("h264") : QStringLiteral("vp8"),
            kind.startsWith(QStringLiteral("2160")) ? QSize(3840, 2160)
                : kind.startsWith(QStringLiteral("1080")) ? QSize(1920, 1080) : QSize(1280, 720)};
        stream.fullMotion = fullMotion;
        if (base.endsWith(QStringLiteral("@1080")))
            stream.area = QSize(1920, 1080);
        if (base.endsWith(QStringLiteral("@1to1"))) {
            stream.area = QSize(2560, 1440);
            stream.oneToOne = true;
        }
        if (stream.size.height() > 1080) {
            stream.loopSeconds = 1;
            stream.bitrateKbps = 12000;
        }
        std::printf("measuring %s ...\n", qPrintable(name));
        std::fflush(stdout);
        results.append(measure(app, service, stream, p.value(warmup).toInt(), p.value(seconds).toInt(),
            p.value(latencySeconds).toInt()));
    }

    std::printf("\ncold start → sign-in painted: %.0f ms (median of %d)\n", coldMs, cold);
    std::printf("%-15s %7s %7s %7s %8s %10s %12s %15s %15s\n", "stream", "CPU %", "X %", "both %", "PSS MiB",
        "shown/s", "never shown", "latency med/p95", "connect→picture");
    for (const Figures &f : results)
        std::printf("%-15s %7.1f %7.1f %7.1f %8.1f %10.1f %11.2f%% %8.1f/%5.1f ms %12.0f ms\n", qPrintable(f.stream),
            f.cpu, f.xServerCpu, f.cpu + qMax(0.0, f.xServerCpu), f.pss, f.shownPerS, f.neverShownPct,
            f.latencyMedian, f.latencyP95, f.firstPictureMs);
    std::printf("\nper thread (%% of one core):\n");
    for (const Figures &f : results) {
        QStringList parts;
        for (const auto &[name, pct] : f.threads)
            if (pct >= 0.1)
                parts << QStringLiteral("%1 %2").arg(name).arg(pct, 0, 'f', 1);
        std::printf("%-15s %s\n", qPrintable(f.stream), qPrintable(parts.join(QStringLiteral(", "))));
    }
    return 0;
}
