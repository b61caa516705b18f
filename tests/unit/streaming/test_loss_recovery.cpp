// The rules of loss repair on the receive side: the jitter buffer's wait, keyframe requests,
// and retransmission formats in the offer.

#include "streaming/repair/loss_recovery.h"

#include <QRegularExpression>
#include <QtTest>

using namespace kestrove::gst;

class TestLossRecovery : public QObject {
    Q_OBJECT

private slots:
    void jitterWait_data()
    {
        QTest::addColumn<double>("roundTripMs"); // < 0: not measured
        QTest::addColumn<double>("jitterMs");
        QTest::addColumn<unsigned>("minMs");
        QTest::addColumn<unsigned>("maxMs");
        QTest::newRow("nothing measured yet") << -1.0 << 0.0 << 100u << 100u;
        QTest::newRow("loopback keeps the floor") << 1.0 << 0.2 << 100u << 100u;
        // Three attempts of round trip plus jitter fit in.
        QTest::newRow("60 ms round trip") << 60.0 << 3.0 << 3 * 66u << 280u;
        QTest::newRow("mobile link") << 180.0 << 15.0 << 3 * 210u << 760u;
        QTest::newRow("capped") << 900.0 << 50.0 << 1000u << 1000u;
    }
    void jitterWait()
    {
        QFETCH(double, roundTripMs);
        QFETCH(double, jitterMs);
        QFETCH(unsigned, minMs);
        QFETCH(unsigned, maxMs);
        const unsigned wait = jitterLatencyMs(roundTripMs < 0 ? std::nullopt : std::optional<double>(roundTripMs),
            jitterMs, 100);
        QVERIFY2(wait >= minMs && wait <= maxMs, qPrintable(QString::number(wait)));
    }

    void jitterWaitAdapts_data()
    {
        QTest::addColumn<double>("roundTripMs"); // < 0: not measured
        QTest::addColumn<unsigned>("currentMs");
        QTest::addColumn<int>("expectedMs"); // -1: left alone
        QTest::newRow("unmeasured link at the default") << -1.0 << 100u << -1;
        QTest::newRow("unmeasured link back to the default") << -1.0 << 400u << 100;
        QTest::newRow("round trip grew") << 60.0 << 100u << 210;
        // Within a tenth either way: not worth a latency message.
        QTest::newRow("slightly longer") << 60.0 << 195u << -1;
        QTest::newRow("slightly shorter") << 60.0 << 225u << -1;
        QTest::newRow("round trip shrank") << 1.0 << 210u << 100;
    }
    void jitterWaitAdapts()
    {
        QFETCH(double, roundTripMs);
        QFETCH(unsigned, currentMs);
        QFETCH(int, expectedMs);
        JitterWait wait(100);
        const auto wanted = wait.update(0, roundTripMs < 0 ? std::nullopt : std::optional<double>(roundTripMs), 0.0,
            0, currentMs);
        QCOMPARE(wanted ? int(*wanted) : -1, expectedMs);
    }

    // A round trip measured too short (a sender that repeats packets unasked): repairs come
    // late, and each second that sees one raises the wait until they stop; the raise then holds
    // for a while before the measured figure rules again.
    void lateRepairsRaiseTheWait()
    {
        JitterWait wait(100);
        const double measured = 20.0; // the link's is 60
        unsigned current = 100;
        qint64 now = 0;
        quint64 late = 0;
        auto tick = [&](quint64 newLate) {
            now += 1000;
            late += newLate;
            if (const auto wanted = wait.update(now, measured, 1.0, late, current))
                current = *wanted;
        };
        tick(0);
        const unsigned fromRoundTrip = current;
        QVERIFY(fromRoundTrip < 200);
        tick(3);
        QCOMPARE(current, fromRoundTrip * 5 / 4);
        tick(0); // one quiet second changes nothing
        QCOMPARE(current, fromRoundTrip * 5 / 4);
        tick(2);
        tick(1);
        tick(1);
        QVERIFY2(current >= 200, qPrintable(QString::number(current)));
        const unsigned raised = current;
        for (int i = 0; i < JitterWait::raiseLastsMs / 1000 - 2; ++i)
            tick(0);
        QCOMPARE(current, raised);
        tick(0);
        tick(0);
        QCOMPARE(current, fromRoundTrip);

        // Never beyond a second, however many come late.
        for (int i = 0; i < 30; ++i)
            tick(5);
        QCOMPARE(current, 1000u);
    }

    // Repairs timed from the first request: the median, so that a sender's padding that
    // repeats a missing packet just after it was asked for does not shorten the figure.
    void repairTimesFollowTheFirstRequest()
    {
        RepairTimes times;
        qint64 now = 1000000;
        quint16 seq = 65530; // across the wrap
        auto repair = [&](qint64 afterUs, int extraRequests) {
            times.requested(seq, now);
            for (int i = 1; i <= extraRequests; ++i)
                times.requested(seq, now + i * 20000); // the jitter buffer asking again too soon
            times.retransmissionArrived(seq, now + afterUs);
            ++seq;
            now += 100000;
        };
        for (int i = 0; i < RepairTimes::needed - 1; ++i)
            repair(65000, 2);
        QCOMPARE(times.roundTripUs(), std::nullopt);
        repair(65000, 1);
        QCOMPARE(times.roundTripUs(), std::optional<qint64>(65000));
        repair(3000, 0); // padding
        repair(2000, 1);
        QCOMPARE(times.roundTripUs(), std::optional<qint64>(65000));
        // Retransmissions nobody asked for, or asked for long ago, are not timed.
        times.retransmissionArrived(quint16(seq + 100), now);
        times.requested(seq, now);
        times.requested(quint16(seq + 1), now + 2100000); // the first request is forgotten
        times.retransmissionArrived(seq, now + 2200000);
        QCOMPARE(times.roundTripUs(), std::optional<qint64>(65000));
        // The link changed: the figure follows once most recent repairs say so.
        for (int i = 0; i < RepairTimes::kept / 2 + 1; ++i)
            repair(150000, 0);
        QCOMPARE(times.roundTripUs(), std::optional<qint64>(150000));
    }

    // A new jitter buffer counts late packets from nought: no raise for that.
    void newJitterBufferIsNotLate()
    {
        JitterWait wait(100);
        QCOMPARE(wait.update(1000, std::nullopt, 0.0, 40, 100), std::nullopt);
        QCOMPARE(wait.update(2000, std::nullopt, 0.0, 0, 100), std::nullopt);
        QCOMPARE(wait.update(3000, std::nullopt, 0.0, 0, 100), std::nullopt);
    }

    void keyframeRequestsMakeNoStorm()
    {
        KeyframeRequests requests;
        const qint64 rtt = 60000;
        qint64 now = 1000000;
        // The depayloader asks after every dropped packet: one request stands.
        QVERIFY(requests.tryRequest(now, rtt, now));
        for (int i = 1; i < 20; ++i)
            QVERIFY(!requests.tryRequest(now + i * 5000, rtt, now + i * 5000));
        QCOMPARE(requests.sent.load(), 1u);
        QCOMPARE(requests.held.load(), 19u);

        // Its keyframe came: the next loss may ask at once.
        requests.keyframeArrived();
        now += 120000;
        QVERIFY(requests.tryRequest(now, rtt, now));

        // Unanswered, it is repeated once its answer had time to come, not before.
        const qint64 hold = KeyframeRequests::holdUs(rtt);
        QVERIFY(hold >= 2 * rtt);
        QVERIFY(!requests.tryRequest(now + hold - 1000, rtt, now + hold - 1000));
        QVERIFY(requests.tryRequest(now + hold, rtt, now + hold));
        QCOMPARE(requests.sent.load(), 3u);
        QCOMPARE(requests.keyframes.load(), 1u);
        // A longer round trip holds longer.
        QVERIFY(KeyframeRequests::holdUs(300000) > KeyframeRequests::holdUs(60000));
    }

    // An H.264 depayloader asks once while it waits: its request is made again once the answer,
    // a keyframe with a repaired packet included, is overdue; not while a frame shows that the
    // depayloader no longer waits, nor once the keyframe came.
    void unansweredRequestIsMadeAgain()
    {
        const qint64 rtt = 60000, wait = 250000, now = 1000000;
        const qint64 due = now + KeyframeRequests::holdUs(rtt) + wait;
        KeyframeRequests requests;
        QVERIFY(!requests.retryDue(due, rtt, wait)); // nothing asked for
        QVERIFY(requests.tryRequest(now, rtt, now));
        QVERIFY(!requests.retryDue(due - 1000, rtt, wait));
        QVERIFY(requests.retryDue(due, rtt, wait));
        QVERIFY(requests.tryRequest(due, rtt, due));
        requests.keyframeArrived();
        QVERIFY(!requests.retryDue(due + 10000000, rtt, wait));

        // A request held back behind one whose keyframe came broken: still made again.
        QVERIFY(requests.tryRequest(now, rtt, now));
        QVERIFY(!requests.tryRequest(now + 1000, rtt, now + 1000));
        QVERIFY(requests.retryDue(due, rtt, wait));

        KeyframeRequests recovered;
        QVERIFY(recovered.tryRequest(now, rtt, now));
        recovered.frameArrived();
        QVERIFY(!recovered.retryDue(due, rtt, wait));
        QVERIFY(!recovered.tryRequest(now + 1000, rtt, now + 1000)); // waiting again
        QVERIFY(recovered.retryDue(due, rtt, wait));
    }

    void requestMadeDuringOutageIsRepeatedWhenPacketsReturn()
    {
        KeyframeRequests requests;
        const qint64 rtt = 60000;
        const qint64 lastPacket = 1000000;
        // No packet for a second: the request goes out into the outage.
        QVERIFY(requests.tryRequest(lastPacket + 1000000, rtt, lastPacket));
        QVERIFY(!requests.tryRequest(lastPacket + 1050000, rtt, lastPacket));
        // Packets come again soon after: asking again must not wait for the hold.
        QVERIFY(requests.tryRequest(lastPacket + 1100000, rtt, lastPacket + 1090000));
        // That one went out with packets flowing: it holds as usual.
        QVERIFY(!requests.tryRequest(lastPacket + 1120000, rtt, lastPacket + 1119000));
    }

    // Times in ms: when each frame came, its timestamp, and when it is to be shown.
    void framePacing_data()
    {
        QTest::addColumn<QList<qint64>>("came");
        QTest::addColumn<QList<qint64>>("pts");
        QTest::addColumn<QList<qint64>>("shown");
        QTest::addColumn<qint64>("maxExtraMs");
        QTest::newRow("at their own pace: at once, jitter and all")
            << QList<qint64>{0, 30, 64, 90, 121} << QList<qint64>{0, 30, 60, 90, 120}
            << QList<qint64>{0, 30, 64, 90, 121} << qint64(80);
        QTest::newRow("released together after a repair: spread out, the delay drains")
            << QList<qint64>{0, 150, 150, 150, 160, 180, 210} << QList<qint64>{0, 30, 60, 90, 120, 150, 180}
            << QList<qint64>{0, 150, 170, 190, 210, 230, 250} << qint64(80);
        QTest::newRow("never more than the bound after they came")
            << QList<qint64>{0, 100, 100, 100, 100} << QList<qint64>{0, 30, 60, 90, 120}
            << QList<qint64>{0, 100, 120, 140, 100} << qint64(50);
        QTest::newRow("after a freeze or out of order: at once")
            << QList<qint64>{0, 30, 600, 605} << QList<qint64>{0, 30, 600, 500}
            << QList<qint64>{0, 30, 600, 605} << qint64(80);
    }
    void framePacing()
    {
        QFETCH(QList<qint64>, came);
        QFETCH(QList<qint64>, pts);
        QFETCH(QList<qint64>, shown);
        QFETCH(qint64, maxExtraMs);
        FramePacer pacer(maxExtraMs * 1000);
        QList<qint64> got;
        for (qsizetype i = 0; i < came.size(); ++i)
            got << pacer.showAtUs(came[i] * 1000 + 5000000, pts[i] * 1000) / 1000 - 5000;
        QCOMPARE(got, shown);
    }

    void retransmissionForEveryCodec_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QStringList>("expected"); // payload type → apt, as "rtx:apt"
        const QString head = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
        // The audio section's 103 is taken for the whole bundle.
        const QString audio = QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111 103\r\na=mid:audio1\r\na=rtpmap:111 OPUS/48000/2\r\n"
                                             "a=rtpmap:103 rtx/48000\r\na=fmtp:103 apt=111\r\n");
        QTest::newRow("webrtcbin's offer: only the first codec has one")
            << head + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 98 102 97 99 100 101\r\na=mid:video0\r\n"
                                     "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:98 VP9/90000\r\n"
                                     "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
                                     "a=rtpmap:97 red/90000\r\na=rtpmap:99 ulpfec/90000\r\n"
                                     "a=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=96\r\n"
                                     "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=97\r\na=ssrc:1 cname:x\r\n")
                   + audio
            << QStringList{QStringLiteral("100:96"), QStringLiteral("101:97"), QStringLiteral("104:98"),
                   QStringLiteral("105:102")};
        QTest::newRow("every codec has one already")
            << head + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\n"
                                     "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n")
            << QStringList{QStringLiteral("97:96")};
        QString crowded = QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF");
        QString maps;
        for (int pt = 96; pt <= 127; ++pt) {
            crowded += QStringLiteral(" %1").arg(pt);
            maps += QStringLiteral("a=rtpmap:%1 VP8/90000\r\n").arg(pt);
        }
        QTest::newRow("no free payload type") << head + crowded + QStringLiteral("\r\n") + maps << QStringList{};
    }
    void retransmissionForEveryCodec()
    {
        QFETCH(QString, sdp);
        QFETCH(QStringList, expected);
        const QString out = withRetransmissionForEveryCodec(sdp);
        QStringList found;
        static const QRegularExpression apt(QStringLiteral("a=fmtp:(\\d+) apt=(\\d+)"));
        const QString video = out.section(QStringLiteral("m=audio"), 0, 0);
        for (auto it = apt.globalMatch(video); it.hasNext();) {
            const auto m = it.next();
            const QString pt = m.captured(1);
            found << pt + u':' + m.captured(2);
            // Each is announced on the m-line and mapped to rtx.
            QVERIFY(video.contains(QStringLiteral("a=rtpmap:%1 rtx/90000").arg(pt)));
            const QString mLine = out.section(QStringLiteral("m=video"), 1).section(QStringLiteral("\r\n"), 0, 0);
            QVERIFY2(mLine.split(u' ').contains(pt), qPrintable(mLine));
        }
        found.sort();
        QCOMPARE(found, expected);
        // Nothing else changes: lines kept in order, the audio section and the line ends as they were.
        QStringList kept = out.split(QStringLiteral("\r\n"));
        kept.removeIf([&](const QString &l) { return !sdp.contains(l) || l.startsWith(QLatin1String("m=video")); });
        QStringList original = sdp.split(QStringLiteral("\r\n"));
        original.removeIf([](const QString &l) { return l.startsWith(QLatin1String("m=video")); });
        QCOMPARE(kept, original);
        QVERIFY(!out.contains(QRegularExpression(QStringLiteral("[^\r]\n"))));
    }

    void oneRedAndUlpfec_data()
    {
        QTest::addColumn<QString>("video");
        QTest::addColumn<QString>("expected"); // the section after; empty: unchanged
        // GStreamer 1.26: a RED/ULPFEC pair per codec, an rtx for each codec and each RED.
        QTest::newRow("a pair per codec")
            << QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 98 102 97 99 100 101 103 104 105 106 107 108 109 110\r\n"
                              "a=mid:video0\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:98 VP9/90000\r\n"
                              "a=rtcp-fb:98 nack\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
                              "a=rtpmap:97 red/90000\r\na=rtpmap:99 ulpfec/90000\r\na=rtpmap:100 rtx/90000\r\n"
                              "a=fmtp:100 apt=96\r\na=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=97\r\n"
                              "a=rtpmap:103 red/90000\r\na=rtpmap:104 ulpfec/90000\r\na=rtpmap:105 rtx/90000\r\n"
                              "a=fmtp:105 apt=98\r\na=rtpmap:106 rtx/90000\r\na=fmtp:106 apt=103\r\n"
                              "a=rtpmap:107 RED/90000\r\na=rtpmap:108 ulpfec/90000\r\na=rtpmap:109 rtx/90000\r\n"
                              "a=fmtp:109 apt=102\r\na=rtpmap:110 rtx/90000\r\na=fmtp:110 apt=107\r\n")
            << QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 98 102 97 99 100 101 105 109\r\n"
                              "a=mid:video0\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:98 VP9/90000\r\n"
                              "a=rtcp-fb:98 nack\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
                              "a=rtpmap:97 red/90000\r\na=rtpmap:99 ulpfec/90000\r\na=rtpmap:100 rtx/90000\r\n"
                              "a=fmtp:100 apt=96\r\na=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=97\r\n"
                              "a=rtpmap:105 rtx/90000\r\na=fmtp:105 apt=98\r\n"
                              "a=rtpmap:109 rtx/90000\r\na=fmtp:109 apt=102\r\n");
        QTest::newRow("one pair (GStreamer 1.22)")
            << QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96 98 97 99 100 101\r\na=rtpmap:96 VP8/90000\r\n"
                              "a=rtpmap:98 VP9/90000\r\na=rtpmap:97 red/90000\r\na=rtpmap:99 ulpfec/90000\r\n"
                              "a=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=96\r\na=rtpmap:101 rtx/90000\r\n"
                              "a=fmtp:101 apt=97\r\n")
            << QString();
    }
    void oneRedAndUlpfec()
    {
        QFETCH(QString, video);
        QFETCH(QString, expected);
        const QString head = QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
        // Another section's payload types are its own business.
        const QString audio = QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111 103\r\na=rtpmap:111 OPUS/48000/2\r\n"
                                             "a=rtpmap:103 red/48000\r\n");
        const QString sdp = head + video + audio;
        QCOMPARE(withOneRedAndUlpfec(sdp), head + (expected.isEmpty() ? video : expected) + audio);
    }
};

QTEST_GUILESS_MAIN(TestLossRecovery)
#include "test_loss_recovery.moc"
