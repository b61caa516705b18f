// Capture-to-decoded latency and receive-side CPU cost of the webrtcbin layer.
//
// A webrtcbin host runs as a child process and writes its capture time into every frame; this
// process receives through the viewer's layer and reads the time back from each frame that
// reaches the QVideoSink. Both use CLOCK_MONOTONIC, so the difference is the latency from
// capture through encoding, RTP, the jitterbuffer, decoding and the copy into the sink.
// The CPU figure is this process's user+system time per decoded frame: receiving, SRTP,
// depayloading, decoding and the copy (the host's encoding runs in the other process).
//
// webrtc_latency_bench [--seconds N] [--codec VP8|VP9|H264] [--size WxH] [--fps N] [--drop P]

#include "bench_common.h"
#include "streaming/webrtc/webrtc_gst.h"
#include "support/await.h"
#include "support/webrtc_test_host.h"

#include <QGuiApplication>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <mutex>

using namespace kestrove;
using namespace kestrove::test;
using namespace kestrove::bench;

namespace {
struct Samples {
    std::mutex mutex;
    std::vector<double> latencyMs;
    int frames = 0;
    bool recording = false;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void runOnce(unsigned jitterLatencyMs, const HostOptions &options, int seconds)
{
    gst::tuning().jitterLatencyMs = jitterLatencyMs;
    WebRtcHostProcess host(QStringLiteral(KESTROVE_WEBRTC_TEST_HOST), options);
    auto renderer = WebRtcFactory::real().createRenderer();
    await(renderer->initialize());
    QVideoSink sink;
    Samples samples;
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&samples](const QVideoFrame &frame) {
        QVideoFrame f(frame);
        if (!f.map(QVideoFrame::ReadOnly))
            return;
        const auto stamp = readStamp(f.bits(0), f.bytesPerLine(0), f.width());
        f.unmap();
        const quint32 now = quint32(g_get_monotonic_time());
        std::lock_guard lock(samples.mutex);
        if (!samples.recording)
            return;
        ++samples.frames;
        if (stamp && quint32(now - *stamp) < 5'000'000u)
            samples.latencyMs.push_back(double(quint32(now - *stamp)) / 1000.0);
    }, Qt::DirectConnection);
    renderer->setVideoSink(&sink);

    ViewerPeer viewer = await(connectViewer(&host));
    QObject::connect(viewer.pc.get(), &PeerConnection::track, renderer.get(),
        [&renderer](const MediaTrack &track, const QList<QPointer<MediaStream>> &streams) {
            if (track.kind == QLatin1String("video") && !streams.isEmpty())
                renderer->setSource(streams.first());
        });
    if (!QTest::qWaitFor([&] { return !renderer->frameSize().isEmpty(); }, 15000)) {
        std::printf("no video arrived\n");
        return;
    }
    QTest::qWait(2000); // encoder and rate control settle
    {
        std::lock_guard lock(samples.mutex);
        samples.recording = true;
    }
    const double cpuStart = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const double cpu = cpuSeconds() - cpuStart;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    std::vector<double> latency;
    int frames = 0;
    {
        std::lock_guard lock(samples.mutex);
        samples.recording = false;
        latency = samples.latencyMs;
        frames = samples.frames;
    }
    renderer->setVideoSink(nullptr);
    await(viewer.pc->close());

    std::printf("jitterbuffer %3u ms: %5d frames in %.1f s (%.1f fps), latency median %.1f ms, p95 %.1f ms, "
                "p99 %.1f ms, max %.1f ms; CPU %.2f ms/frame (%.1f %% of one core)\n",
        jitterLatencyMs, frames, elapsed, frames / elapsed, percentile(latency, 0.5), percentile(latency, 0.95),
        percentile(latency, 0.99), percentile(latency, 1.0), frames ? cpu * 1000.0 / frames : 0.0, cpu / elapsed * 100.0);
    std::fflush(stdout);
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
    options.stampFrames = true;
    const int seconds = args.contains(QLatin1String("--seconds"))
        ? args.value(args.indexOf(QLatin1String("--seconds")) + 1).toInt()
        : 10;
    std::printf("%s %dx%d@%d, %d %% of RTP packets lost, %d s per run\n", qPrintable(options.codec),
        options.size.width(), options.size.height(), options.fps, options.dropPercent, seconds);
    const unsigned chosen = gst::Tuning{}.jitterLatencyMs;
    for (unsigned latency : {chosen, 200u})
        runOnce(latency, options, seconds);
    return 0;
}
