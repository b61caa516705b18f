/*
 * Feeds SessionStats chosen counter values through fake WebRTC objects and compares the figures it
 * works out with expected text. CountingFactory gives a ViewerSession a CountingPeer and a
 * CountingRenderer; StatsFixture starts that session and puts the stats object over it, on a clock
 * the test moves by hand. Rates come from the difference between two polls, so a test sets
 * counters, activates, then moves the clock and the counters before polling again. The gate in the
 * factory holds back answers, which lets tests look at overlapping requests and at a session
 * destroyed while one waits.
 */
#include "gui/screens/session_stats.h"
#include "support/await.h"
#include "support/fake_platform.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <cmath>

// Registers the statically linked QML plugin; without it the "import Kestrove" in boundFromQml()
// would not resolve in a static build.
Q_IMPORT_QML_PLUGIN(KestrovePlugin)

using namespace kestrove;
using namespace kestrove::test;

namespace {
// A renderer and a peer connection whose counters the test sets.
class CountingRenderer : public FakeRenderer {
public:
    using FakeRenderer::FakeRenderer;
    VideoFrameStats frameStats() const override { return frames; }
    QSizeF frameSize() const override { return size; }
    void setDetailedStats(bool on) override { detailed = on; }
    VideoFrameStats frames;
    QSizeF size;
    bool detailed = false;
};

class CountingPeer : public FakePeerConnection {
public:
    CountingPeer(FakeWebRtcFactory *factory, QStringList *log, Gate *gate)
        : FakePeerConnection(factory, log), m_gate(gate)
    {
    }
    // The count goes up before the wait at the gate, so a test can see that a request is pending
    // although no answer has come.
    QCoro::Task<InboundVideoStats> getStats() override
    {
        ++requests;
        // A copy in the coroutine frame: counters the test changes while the gate is held do not
        // alter this answer, and the co_return needs no member.
        const InboundVideoStats reply = stats;
        Gate *gate = m_gate;
        // `this` may be gone once the gate opens.
        co_await gate->pass();
        co_return reply;
    }
    void setDetailedStats(bool on) override { detailed = on; }
    InboundVideoStats stats;
    int requests = 0;
    bool detailed = false;

private:
    // Points at the factory's statsGate. It must outlive the peer, because a waiting getStats()
    // still resumes through it after the session has destroyed the peer.
    Gate *m_gate;
};

class CountingFactory : public FakeWebRtcFactory {
public:
    explicit CountingFactory(QStringList *log) : FakeWebRtcFactory(log), m_log(log) {}
    QCoro::Task<std::unique_ptr<PeerConnection>> createPeerConnection(QList<IceServer>) override
    {
        auto created = std::make_unique<CountingPeer>(this, m_log, &statsGate);
        pc = created.get();
        peer = created.get();
        co_return created;
    }
    std::unique_ptr<VideoRenderer> createRenderer() override
    {
        auto created = std::make_unique<CountingRenderer>(m_log, &refuse);
        counting = created.get();
        return created;
    }
    Gate statsGate;
    // The unique_ptr handed out carries the ownership, so these only observe: null until the
    // session asks for the object, and null again once it is deleted.
    QPointer<CountingPeer> peer;
    QPointer<CountingRenderer> counting;

private:
    QStringList *m_log;
};

// A started session on counting fakes, and the stats object over it on a clock of the test's.
struct StatsFixture {
    // The order of these members matters. They are destroyed in reverse, so stats goes before the
    // session it watches, and the session before the factories and the log whose addresses were
    // passed on.
    QStringList log;
    CountingFactory webrtc{&log};
    FakeSignalingFactory signaling{&log};
    std::unique_ptr<ViewerSession> session = std::make_unique<ViewerSession>(QString(), SessionPlatform{&webrtc, &signaling});
    SessionStats stats;
    qint64 nowMs = 0;

    StatsFixture()
    {
        // Awaited to the end, since tests dereference peer() and renderer() as soon as the fixture
        // exists.
        await(session->start(Json{{"viewerId", "v"}, {"token", "t"}}, QStringLiteral("h"), QStringLiteral("approval"),
            std::nullopt));
        // The lambda holds this, so a fixture must not be copied or moved.
        stats.setClock([this] { return nowMs; });
        stats.setIntervalMs(3600 * 1000); // the test polls
        stats.setSession(session.get());
    }
    CountingPeer *peer() const { return webrtc.peer; }
    CountingRenderer *renderer() const { return webrtc.counting; }
};

// The counters of one moment: frames goes to the renderer, network to the peer. A data row pairs
// two of them.
struct Counters {
    VideoFrameStats frames;
    InboundVideoStats network;
};

// Jitter and round trip are fixed, which is why rows with video show 1.2 ms and 3.0 ms throughout.
// Repair counters and the capture time keep their defaults unless a row sets them.
InboundVideoStats video(quint64 bytes, qint64 lost, double jitterBufferSeconds, quint64 jitterBufferCount)
{
    InboundVideoStats s;
    s.hasVideo = true;
    s.codec = QStringLiteral("H264");
    s.packetsReceived = bytes / 1000;
    s.bytesReceived = bytes;
    s.packetsLost = lost;
    s.jitterSeconds = 0.0012;
    s.roundTripSeconds = 0.003;
    s.jitterBufferDelaySeconds = jitterBufferSeconds;
    s.jitterBufferEmittedCount = jitterBufferCount;
    return s;
}
} // namespace

// Needed for a Counters to travel through the QVariant-based columns of addColumn() and QFETCH.
Q_DECLARE_METATYPE(Counters)

class TestSessionStats : public QObject {
    Q_OBJECT

private slots:
    void figuresFromTwoPolls_data();
    void figuresFromTwoPolls();
    void costsNothingUnlessActive();
    void endedSessionStopsThePolling();
    void boundFromQml();
};

// The expected lines describe the second poll. A dash means the figure cannot be worked out, and
// is kept apart from a real 0.
void TestSessionStats::figuresFromTwoPolls_data()
{
    QTest::addColumn<Counters>("before");
    QTest::addColumn<Counters>("after");
    QTest::addColumn<QStringList>("lines");

    // Two seconds apart.
    // decoded, delivered, replaced, received, decodeTimed, decodeTimeUs
    const Counters before{{100, 98, 0, 100, 100, 200000}, video(1000000, 3, 1.0, 1000)};
    // Over 2 s, 60 frames received and decoded give 30 /s and 56 delivered give 28 /s. Decoding
    // took 126000 µs for 60 timed frames, 2.1 ms each. 620000 bytes are 4960000 bits, so 2480
    // kbit/s. The jitter buffer added 0.084 s for 200 emitted, 0.42 ms each, shown as 0.4. Packets
    // lost is the total of 5, not the increase of 2.
    Counters steady{{160, 154, 0, 160, 160, 326000}, video(1620000, 5, 1.084, 1200)};
    steady.network.retransmissionsRequested = 1234;
    steady.network.retransmissionsInTime = 1200;
    steady.network.packetsTooLate = 3;
    steady.network.packetsGivenUp = 2;
    steady.network.nacksSent = 40;
    steady.network.plisSent = 1;
    steady.network.keyframesReceived = 2;
    steady.network.jitterBufferLatencyMs = 250;
    steady.network.framesPaced = 17;
    QTest::newRow("steady stream") << before << steady
                                   << QStringList{"Codec             H.264", "Resolution        1280×720",
                                          "Frames            30 received · 30 decoded · 28 shown /s",
                                          "Bitrate           2 480 kbit/s", "Round trip        3.0 ms",
                                          "Packets lost      5", "Jitter            1.2 ms", "Jitter buffer     0.4 ms",
                                          "Decode            2.1 ms/frame", "Capture → screen  —",
                                          "Repairs           1 234 asked · 1 200 in time · 3 late · 2 given up",
                                          "Requests          40 NACK · 1 PLI · 0 FIR", "Keyframes         2",
                                          "Repair wait       250 ms", "Frames paced      17"};
    // With video present, untouched repair counters print as 0, but a repair wait that was not
    // given prints as a dash.
    const QStringList noRepairs{"Repairs           0 asked · 0 in time · 0 late · 0 given up",
        "Requests          0 NACK · 0 PLI · 0 FIR", "Keyframes         0", "Repair wait       —", "Frames paced      0"};

    // The stack's counters restarted (a new stream): no rate from them this time.
    Counters restarted = steady;
    // Bytes fall from 1000000 to 20000 and the jitter buffer count from 1000 to 0. Unsigned
    // subtraction would wrap to a huge rate, so both figures become dashes. The renderer's
    // counters went on, so frame rates and decode time stay as in the steady row.
    restarted.network = video(20000, 0, 0, 0);
    QTest::newRow("stack counters restarted")
        << before << restarted
        << QStringList{"Codec             H.264", "Resolution        1280×720",
               "Frames            30 received · 30 decoded · 28 shown /s", "Bitrate           —",
               "Round trip        3.0 ms", "Packets lost      0", "Jitter            1.2 ms", "Jitter buffer     —",
               "Decode            2.1 ms/frame", "Capture → screen  —"}
               + noRepairs;

    // Detailed figures that do not move (a renderer that measures nothing), a stalled
    // stream, and a host that gives the capture time.
    Counters stalled = before;
    // A received count of 0 in both polls prints as a dash, while decoded stays at 100 and prints
    // as 0 /s. Equal byte counts likewise give a real 0 kbit/s, but the decode and jitter buffer
    // averages have no new frames to divide by.
    stalled.frames.received = 0;
    // 30.5 ms, shown as 31.
    stalled.network.captureToScreenSeconds = 0.0305;
    Counters stalledBefore = before;
    stalledBefore.frames.received = 0;
    QTest::newRow("stalled, nothing detailed")
        << stalledBefore << stalled
        << QStringList{"Codec             H.264", "Resolution        1280×720",
               "Frames            — received · 0 decoded · 0 shown /s", "Bitrate           0 kbit/s",
               "Round trip        3.0 ms", "Packets lost      3", "Jitter            1.2 ms", "Jitter buffer     —",
               "Decode            —", "Capture → screen  31 ms"}
               + noRepairs;

    // No video received yet: only the renderer's figures.
    Counters none{{}, {}};
    // The repair counts are dashes here, not the zeros of noRepairs. The resolution still appears
    // because it comes from the renderer's frameSize().
    QTest::newRow("no video yet") << none << none
                                  << QStringList{"Codec             —", "Resolution        1280×720",
                                         "Frames            — received · — decoded · — shown /s", "Bitrate           —",
                                         "Round trip        —", "Packets lost      —", "Jitter            —",
                                         "Jitter buffer     —", "Decode            —", "Capture → screen  —",
                                         "Repairs           — asked · — in time · — late · — given up",
                                         "Requests          — NACK · — PLI · — FIR", "Keyframes         —",
                                         "Repair wait       —", "Frames paced      —"};
}

void TestSessionStats::figuresFromTwoPolls()
{
    QFETCH(Counters, before);
    QFETCH(Counters, after);
    QFETCH(QStringList, lines);
    StatsFixture f;
    f.renderer()->size = QSizeF(1280, 720);
    f.renderer()->frames = before.frames;
    f.peer()->stats = before.network;
    // Activation makes a poll of its own, which becomes the baseline, so the "before" counters
    // have to be in place by now.
    f.stats.setActive(true);
    QTRY_COMPARE(f.peer()->requests, 1);
    // One poll gives what needs no history.
    QVERIFY(std::isnan(f.stats.decodedFps()));
    QVERIFY(std::isnan(f.stats.bitrateKbps()));
    QCOMPARE(f.stats.resolution(), QSize(1280, 720));

    // These 2000 ms are the divisor of every rate, so the clock has to move before poll() is
    // called.
    f.nowMs += 2000;
    f.renderer()->frames = after.frames;
    f.peer()->stats = after.network;
    // Created after the first poll, so the single signal counted below belongs to the second: one
    // poll announces all its figures together.
    QSignalSpy changed(&f.stats, &SessionStats::changed);
    await(f.stats.poll());
    QCOMPARE(changed.size(), 1);
    QCOMPARE(f.stats.lines(), lines);
}

void TestSessionStats::costsNothingUnlessActive()
{
    StatsFixture f;
    f.stats.setIntervalMs(10);
    // About five intervals go by, so a timer that ran while inactive would show up as requests.
    QTest::qWait(50);
    QVERIFY(!f.stats.polling());
    QCOMPARE(f.peer()->requests, 0);
    QVERIFY(!f.peer()->detailed);
    QVERIFY(!f.renderer()->detailed);

    f.peer()->stats = video(1000, 0, 0, 0);
    f.stats.setActive(true);
    QVERIFY(f.stats.polling());
    QVERIFY(f.peer()->detailed);
    QVERIFY(f.renderer()->detailed);
    // More than one request shows that the timer repeats, beyond the poll that activation makes.
    QTRY_VERIFY(f.peer()->requests >= 3);
    // codec() returns the name as the stack gives it; only lines() prints it as H.264.
    QCOMPARE(f.stats.codec(), QStringLiteral("H264"));

    // A slow stack never has two requests at once.
    f.webrtc.statsGate.held = true;
    const int requested = f.peer()->requests;
    QTest::qWait(100);
    // Some ten intervals pass but one request goes out: it waits at the gate, and the ticks after
    // it are skipped while it is pending.
    QCOMPARE(f.peer()->requests, requested + 1);
    f.webrtc.statsGate.release();

    f.stats.setActive(false);
    QVERIFY(!f.stats.polling());
    QVERIFY(!f.peer()->detailed);
    QVERIFY(!f.renderer()->detailed);
    QVERIFY(f.stats.codec().isEmpty()); // no stale figures for the next time it is shown
    const int stopped = f.peer()->requests;
    QTest::qWait(50);
    QCOMPARE(f.peer()->requests, stopped);
}

void TestSessionStats::endedSessionStopsThePolling()
{
    {
        // Disposed: the next poll stops it all.
        StatsFixture f;
        f.stats.setIntervalMs(10);
        f.stats.setActive(true);
        await(f.session->dispose());
        // The session object still exists after dispose(), so it takes a poll to notice the end;
        // hence the short interval and the retrying check.
        QTRY_VERIFY(!f.stats.polling());
        QVERIFY(!f.renderer()->detailed);
    }
    {
        // Destroyed while a request waits: the answer that comes later finds nothing to update.
        StatsFixture f;
        f.webrtc.statsGate.held = true;
        f.stats.setActive(true);
        QTRY_COMPARE(f.peer()->requests, 1);
        QSignalSpy sessionChanged(&f.stats, &SessionStats::sessionChanged);
        // Destroys the peer while its getStats() is suspended. The checks that follow run without
        // the event loop, so the stats object has to let go of the session during this call.
        f.session.reset();
        QCOMPARE(f.stats.session(), nullptr);
        QCOMPARE(sessionChanged.size(), 1);
        QVERIFY(!f.stats.polling());
        f.webrtc.statsGate.release();
        // Gives anything queued by release() a chance to run before checking that the late answer
        // changed nothing.
        QTest::qWait(10);
        QVERIFY(f.stats.codec().isEmpty());
        QVERIFY(std::isnan(f.stats.packetsLost()));
    }
}

void TestSessionStats::boundFromQml()
{
    StatsFixture f;
    f.peer()->stats = video(1000, 0, 0, 0);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // active is bound to shown, so the test switches polling the way a screen would, through a
    // binding and not a direct call.
    component.setData("import Kestrove\nSessionStats { property bool shown: false; active: shown }", QUrl());
    std::unique_ptr<QObject> stats(component.createWithInitialProperties(
        {{QStringLiteral("session"), QVariant::fromValue(f.session.get())}}));
    QVERIFY2(stats, qPrintable(component.errorString()));
    // The fixture's own stats object is never activated here, so this flag reflects the QML object
    // alone.
    QVERIFY(!f.peer()->detailed);
    stats->setProperty("shown", true);
    QTRY_COMPARE(stats->property("codec").toString(), QStringLiteral("H264"));
    QVERIFY(f.peer()->detailed);
    const QStringList lines = stats->property("lines").toStringList();
    // The same 15 rows that figuresFromTwoPolls() spells out, present after a single poll as well.
    QCOMPARE(lines.size(), 15);
    QCOMPARE(lines.first(), QStringLiteral("Codec             H.264"));
    stats->setProperty("shown", false);
    QVERIFY(!f.peer()->detailed);
}

QTEST_MAIN(TestSessionStats)
#include "test_session_stats.moc"
