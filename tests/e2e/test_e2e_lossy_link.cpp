// A real session over a lossy link (the impairment lab: the host behind netsim and a TURN
// server): lost packets come back as retransmissions, and the few keyframes that are still
// needed are asked for without a storm. The figures belong to bench/network. Two hosts: the dev
// host, which answers every request, and a browser's WebRTC stack (tools/browserhost), which
// resends only what its own history and budget allow.

#include "e2e_fixture.h"
#include "support/impaired_link.h"

#include <QVideoSink>

using namespace kestrove;
using namespace kestrove::test;

class TestE2eLossyLink : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;

private slots:
    void initTestCase()
    {
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
        useLocalService(service->apiPort(), service->signalingPort());
    }
    void cleanupTestCase() { service.reset(); }

    void retransmissionsRepairLoss_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<bool>("browser");
        QTest::newRow("VP8") << "vp8" << false;
        QTest::newRow("H.264") << "h264" << false;
        QTest::newRow("browser VP8") << "vp8" << true;
        QTest::newRow("browser H.264") << "h264" << true;
    }
    void retransmissionsRepairLoss()
    {
        QFETCH(QString, codec);
        QFETCH(bool, browser);
        if (browser && DevHostProcess::browser().isEmpty())
            QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
        ImpairedLink link({"--loss", "3", "--delay", "30", "--jitter", "5"});
        QVERIFY2(link.error().isEmpty(), qPrintable(link.error()));
        // Keyframes only when asked for, so that a storm of requests would show.
        // Small frames: the sanitizer build decodes too.
        DevHostProcess host(*service, QStringList{"--codec", codec, "--gop", "0", "--moving-window", "--width", "640",
                                          "--height", "360", "--password", "pw"} + link.hostArgs(),
            QString::fromLatin1(browser ? DevHostProcess::browserHostProgram : DevHostProcess::devHostProgram));
        QVERIFY2(host.waitReady(), host.errors().constData());

        KestroveApi api;
        const Connected c = demoToken(api);
        ViewerSession session(api.accountEmail().value_or(QString()));
        await(session.initRenderer());
        QVideoSink sink;
        session.renderer()->setVideoSink(&sink);
        int frames = 0;
        connect(&sink, &QVideoSink::videoFrameChanged, this, [&] { ++frames; });
        await(session.start(c.token, c.hostId, QStringLiteral("unattended"), QStringLiteral("pw")));
        QTRY_VERIFY_WITH_TIMEOUT(frames > 0, 30000);

        const InboundVideoStats before = await(session.peerConnection()->getStats());
        const int framesBefore = frames;
        const int seconds = 12;
        QTest::qWait(seconds * 1000);
        const InboundVideoStats after = await(session.peerConnection()->getStats());

        const auto lost = link.stats();
        const quint64 asked = after.retransmissionsRequested - before.retransmissionsRequested;
        const quint64 inTime = after.retransmissionsInTime - before.retransmissionsInTime;
        const quint64 keyframes = after.keyframesReceived - before.keyframesReceived;
        const QString figures =
            QStringLiteral("%1 frames; repairs asked %2, in time %3, %4 late, wait %5 ms; %6 keyframes, %7 PLIs, "
                           "%8 requests held, %9 packets given up; host: %10")
                .arg(frames - framesBefore)
                .arg(asked)
                .arg(inTime)
                .arg(after.packetsTooLate - before.packetsTooLate)
                .arg(after.jitterBufferLatencyMs)
                .arg(keyframes)
                .arg(after.plisSent - before.plisSent)
                .arg(after.keyframeRequestsHeld - before.keyframeRequestsHeld)
                .arg(after.packetsGivenUp - before.packetsGivenUp)
                .arg(QString::fromStdString(host.lastStats().value_or(nlohmann::ordered_json()).dump()));
        qInfo().noquote() << figures;
        QVERIFY(lost && (*lost)["up"].value("droppedLoss", 0) > 0);
        // Most repairs arrive in time, because the jitter buffer waits long enough for them: its
        // wait follows the time repairs take (three attempts' worth: about 250 ms over this link's
        // 60 ms), well above its 100 ms for a LAN, also against the browser, whose padding repeats
        // missing packets and misleads the jitter buffer's own figure.
        QVERIFY2(after.jitterBufferLatencyMs >= 200, qPrintable(figures));
        // A browser's sender resends only what its history and budget allow.
        QVERIFY2(asked > 0 && double(inTime) / double(asked) >= (browser ? 0.4 : 0.5), qPrintable(figures));
        QVERIFY(after.nacksSent > before.nacksSent);
        // Requests are picture loss indications; FIR is for a receiver that joins a stream.
        QCOMPARE(after.firsSent, 0u);
        // The picture goes on (how smoothly is the bench's to say), also after a keyframe request
        // that went unanswered.
        QVERIFY2(frames - framesBefore > seconds * 5, qPrintable(figures));
        // No storm: far fewer keyframes than one every two seconds.
        QVERIFY2(keyframes <= quint64(seconds / 2), qPrintable(figures));
        QTRY_VERIFY(host.lastStats().has_value());
        QVERIFY(host.lastStats()->value("retransmitted", 0) > 0);

        await(session.dispose());
    }
};

QTEST_MAIN(TestE2eLossyLink)
#include "test_e2e_lossy_link.moc"
