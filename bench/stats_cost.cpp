// What the statistics overlay costs: the receiving process's CPU with the overlay hidden
// (nothing measured, nothing polled), shown (probes on, one poll a second), and the cost of
// one poll (webrtcbin's "get-stats", parsed, and the renderer's counters) measured over many
// polls in a row. The host runs as a child process, so its encoding is not counted.
//
// stats_cost_bench [--seconds N] [--codec VP8|VP9|H264] [--size WxH] [--fps N]

#include "bench_common.h"
#include "streaming/webrtc/webrtc_gst.h"
#include "support/await.h"
#include "support/webrtc_test_host.h"

#include <QGuiApplication>
#include <QVideoSink>
#include <QtTest>
#include <cstdio>
#include <ctime>

using namespace kestrove;
using namespace kestrove::test;
using namespace kestrove::bench;

namespace {
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The process's CPU share over `seconds`, while `tick` runs once a second.
double cpuPercent(int seconds, const std::function<void()> &tick)
{
    const double start = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < seconds; ++i) {
        tick();
        QTest::qWait(1000);
    }
    return (cpuSeconds() - start) / (double(wall.elapsed()) / 1000) * 100;
}
} // namespace

int main(int argc, char **argv)
{
    kestrove::bench::runInTestNetwork(argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    HostOptions options = HostOptions::fromArguments(args);
    if (!args.contains(QLatin1String("--size")))
        options.size = QSize(1280, 720);
    const int seconds = args.contains(QLatin1String("--seconds"))
        ? args.value(args.indexOf(QLatin1String("--seconds")) + 1).toInt()
        : 10;

    WebRtcHostProcess host(QStringLiteral(KESTROVE_WEBRTC_TEST_HOST), options);
    auto renderer = WebRtcFactory::real().createRenderer();
    await(renderer->initialize());
    QVideoSink sink;
    renderer->setVideoSink(&sink);
    ViewerPeer viewer = await(connectViewer(&host));
    QObject::connect(viewer.pc.get(), &PeerConnection::track, renderer.get(),
        [&renderer](const MediaTrack &track, const QList<QPointer<MediaStream>> &streams) {
            if (track.kind == QLatin1String("video") && !streams.isEmpty())
                renderer->setSource(streams.first());
        });
    if (!QTest::qWaitFor([&] { return !renderer->frameSize().isEmpty(); }, 15000)) {
        std::printf("no video arrived\n");
        return 1;
    }
    QTest::qWait(2000);
    std::printf("%s %dx%d@%d, %d s per phase\n", qPrintable(options.codec), options.size.width(),
        options.size.height(), options.fps, seconds);

    const auto poll = [&] {
        await(viewer.pc->getStats());
        renderer->frameStats();
    };
    const double hidden = cpuPercent(seconds, [] {});
    viewer.pc->setDetailedStats(true);
    renderer->setDetailedStats(true);
    const double shown = cpuPercent(seconds, poll);
    viewer.pc->setDetailedStats(false);
    renderer->setDetailedStats(false);
    const double hiddenAgain = cpuPercent(seconds, [] {});

    // Many polls in a row: the main thread's share exactly, the whole process's less what the
    // stream costs meanwhile (hidden rate).
    viewer.pc->setDetailedStats(true);
    renderer->setDetailedStats(true);
    const int polls = 300;
    const double threadStart = threadCpuSeconds();
    const double processStart = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < polls; ++i)
        poll();
    const double wallSeconds = double(wall.elapsed()) / 1000;
    const double mainMs = (threadCpuSeconds() - threadStart) * 1000 / polls;
    const double processMs = ((cpuSeconds() - processStart) - hidden / 100 * wallSeconds) * 1000 / polls;
    const VideoFrameStats frames = renderer->frameStats();
    const InboundVideoStats stats = await(viewer.pc->getStats());

    std::printf("process CPU: hidden %.1f %%, shown (probes on, 1 poll/s) %.1f %%, hidden again %.1f %%\n", hidden,
        shown, hiddenAgain);
    std::printf("one poll: %.3f ms on the main thread, ~%.3f ms in the whole process, %.2f ms wall\n", mainMs,
        processMs, wallSeconds * 1000 / polls);
    std::printf("decode %.2f ms/frame over %llu frames, jitter buffer %.2f ms over %llu packets\n",
        frames.decodeTimed ? double(frames.decodeTimeUs) / double(frames.decodeTimed) / 1000 : 0.0,
        static_cast<unsigned long long>(frames.decodeTimed),
        stats.jitterBufferEmittedCount ? stats.jitterBufferDelaySeconds / double(stats.jitterBufferEmittedCount) * 1000
                                       : 0.0,
        static_cast<unsigned long long>(stats.jitterBufferEmittedCount));
    renderer->setVideoSink(nullptr);
    await(viewer.pc->close());
    return 0;
}
