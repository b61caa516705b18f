// The webrtcbin layer against real answering peers on this machine: a webrtcbin host in this
// process, or the same host as a child process when the test must kill it.

#include "support/await.h"
#include "streaming/webrtc/webrtc_gst.h"
#include "core/errors.h"
#include "support/webrtc_test_host.h"
#include "gui/video/video_view.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QVideoFrame>
#include <QVideoSink>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QtTest>

using namespace kestrove;
using namespace kestrove::test;

namespace {
struct TrackEvent {
    QString kind;
    QList<QPointer<MediaStream>> streams;
};

// Records what a viewer peer connection reports.
struct Recorder {
    QList<TrackEvent> tracks;
    QList<PeerConnectionState> states;

    explicit Recorder(PeerConnection *pc, QObject *context)
    {
        QObject::connect(pc, &PeerConnection::track, context,
            [this](const MediaTrack &t, const QList<QPointer<MediaStream>> &s) { tracks.append({t.kind, s}); });
        QObject::connect(pc, &PeerConnection::connectionStateChanged, context,
            [this](PeerConnectionState s) { states.append(s); });
    }
    MediaStream *firstStream(const QString &kind) const
    {
        for (const auto &t : tracks)
            if (t.kind == kind && !t.streams.isEmpty())
                return t.streams.first();
        return nullptr;
    }
};

// Counts the frames that reach a sink, per size; the sink emits on the streaming thread.
class FrameCounter : public QObject {
public:
    explicit FrameCounter(QVideoSink *sink)
    {
        connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &f) {
            std::lock_guard lock(m_mutex);
            m_counts[f.size()] += 1;
        }, Qt::DirectConnection);
    }
    int count(QSize size)
    {
        std::lock_guard lock(m_mutex);
        return m_counts.value(size);
    }

private:
    std::mutex m_mutex;
    QHash<QSize, int> m_counts;
};

bool allOpen(const ViewerPeer &v)
{
    return v.input->state() == DataChannelState::Open && v.control->state() == DataChannelState::Open
        && v.data->state() == DataChannelState::Open;
}
} // namespace

class TestWebRtcGst : public QObject {
    Q_OBJECT

private slots:
    // The views draw on the software scene graph here, as on machines without a GPU.
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void iceServers_data();
    void iceServers();
    void offerAdvertisesCodecsAndChannels();
    void offerRepairsEveryCodec_data();
    void offerRepairsEveryCodec();
    void channelsOpenWithTheirOptions();
    void textBothWaysInOrder();
    void videoFramesReachTheSink_data();
    void videoFramesReachTheSink();
    void imagesAtTheSizeShown();
    void viewsComeAndGoWhileFramesFlow();
    void audioTrackIsReportedAsAudio();
    void videoTrackStreams_data();
    void videoTrackStreams();
    void remoteCandidateFields_data();
    void remoteCandidateFields();
    void stackErrorsBecomeExceptions_data();
    void stackErrorsBecomeExceptions();
    void closeCompletes();
    void turnServerGivesRelayCandidates();
    void destroyedWhileEventsAreInFlight();
    void deadPeerFailsWhileIdlePeerStays();
    void statsOfAReceivedStream_data();
    void statsOfAReceivedStream();
};

void TestWebRtcGst::iceServers_data()
{
    QTest::addColumn<QList<IceServer>>("servers");
    QTest::addColumn<QString>("stun");
    QTest::addColumn<QStringList>("turns");
    QTest::addColumn<bool>("fails");

    QTest::newRow("none") << QList<IceServer>{} << QString() << QStringList{} << false;
    QTest::newRow("first STUN entry, TURN with credentials")
        << QList<IceServer>{{"stun:stun1.example.net:19302", {}, {}}, {"stun:stun2.example.net:19302", {}, {}},
               {"stun:svc.example.net:3478", {}, {}}, {"turn:svc.example.net:3478", "viewer", "secret"}}
        << "stun://stun1.example.net:19302" << QStringList{"turn://viewer:secret@svc.example.net:3478"} << false;
    QTest::newRow("user and password escaped")
        << QList<IceServer>{{"turn:10.0.0.1:3478", "u@x:y", "p/w:d%"}} << QString()
        << QStringList{"turn://u%40x%3Ay:p%2Fw%3Ad%25@10.0.0.1:3478"} << false;
    QTest::newRow("turns with transport")
        << QList<IceServer>{{"turns:h.example.net:5349?transport=tcp", "u", "c"}} << QString()
        << QStringList{"turns://u:c@h.example.net:5349?transport=tcp"} << false;
    QTest::newRow("TURN without credential") << QList<IceServer>{{"turn:h:3478", "u", {}}} << QString() << QStringList{}
                                             << true;
    QTest::newRow("not an ICE URL") << QList<IceServer>{{"https://h:3478", {}, {}}} << QString() << QStringList{}
                                    << true;
}

void TestWebRtcGst::iceServers()
{
    QFETCH(QList<IceServer>, servers);
    QFETCH(QString, stun);
    QFETCH(QStringList, turns);
    QFETCH(bool, fails);
    if (fails) {
        QVERIFY_THROWS_EXCEPTION(PlatformError, gst::webRtcBinIceServers(servers));
        // The factory refuses such a list with the same failure.
        QVERIFY_THROWS_EXCEPTION(PlatformError, await(WebRtcFactory::real().createPeerConnection(servers)));
        return;
    }
    const auto converted = gst::webRtcBinIceServers(servers);
    QCOMPARE(converted.stunServer, stun);
    QCOMPARE(converted.turnServers, turns);
    // webrtcbin takes them.
    QVERIFY(await(WebRtcFactory::real().createPeerConnection(servers)));
}

void TestWebRtcGst::offerRepairsEveryCodec_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("clockRate");
    QTest::newRow("VP8") << "VP8" << "90000";
    QTest::newRow("VP9") << "VP9" << "90000";
    QTest::newRow("H.264") << "H264" << "90000";
    QTest::newRow("Opus") << "OPUS" << "48000";
}

// Each payload the offer receives can be retransmitted on a format of its own, and no payload
// type is used twice across the bundle.
void TestWebRtcGst::offerRepairsEveryCodec()
{
    QFETCH(QString, encoding);
    QFETCH(QString, clockRate);
    auto pc = await(WebRtcFactory::real().createPeerConnection({}));
    await(pc->addRecvOnlyVideoTransceiver());
    const QString sdp = await(pc->createOffer()).sdp;
    const auto ptOf = [&](const QString &pattern) -> QString {
        const auto m = QRegularExpression(pattern, QRegularExpression::MultilineOption).match(sdp);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    const QString pt = ptOf(QStringLiteral("^a=rtpmap:(\\d+) %1/%2").arg(encoding, clockRate));
    QVERIFY2(!pt.isEmpty(), qPrintable(sdp));
    const QString rtx = ptOf(QStringLiteral("^a=fmtp:(\\d+) apt=%1\\r?$").arg(pt));
    QVERIFY2(!rtx.isEmpty(), qPrintable(sdp));
    QVERIFY(sdp.contains(QStringLiteral("a=rtpmap:%1 rtx/%2").arg(rtx, clockRate)));
    // Repair is by retransmission: no FEC whose lost packets could never be resent.
    QVERIFY(!sdp.contains(QLatin1String("ulpfec/90000")));
    QVERIFY(!sdp.contains(QLatin1String("red/90000")));
    QStringList all;
    for (const QString &line : sdp.split(QStringLiteral("\r\n")))
        if (line.startsWith(QLatin1String("m=")))
            all += line.split(u' ').mid(3);
    QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), all.size());
}

void TestWebRtcGst::offerAdvertisesCodecsAndChannels()
{
    auto pc = await(WebRtcFactory::real().createPeerConnection({}));
    DataChannelInit init;
    init.protocol = QStringLiteral("sctp");
    await(pc->createDataChannel(QStringLiteral("input"), init));
    await(pc->addRecvOnlyVideoTransceiver());
    QList<IceCandidate> candidates;
    connect(pc.get(), &PeerConnection::iceCandidate, this, [&](const IceCandidate &c) { candidates.append(c); });

    const SessionDescription offer = await(pc->createOffer());
    QCOMPARE(offer.type, QStringLiteral("offer"));
    const QString &sdp = offer.sdp;
    for (const char *line : {"a=group:BUNDLE video0 audio1 application2", "m=video 9 UDP/TLS/RTP/SAVPF 96 98 102",
             "a=recvonly", "a=rtpmap:96 VP8/90000", "a=rtpmap:98 VP9/90000", "a=rtpmap:102 H264/90000",
             "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1",
             "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:98 nack pli", "a=rtcp-fb:102 nack pli",
             "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
             "a=rtpmap:111 OPUS/48000/2", "m=application", "webrtc-datachannel"})
        QVERIFY2(sdp.contains(QLatin1String(line)), line);
    QCOMPARE(sdp.count(QStringLiteral("a=recvonly")), 2); // video and audio, nothing sent

    await(pc->setLocalDescription(offer));
    QTRY_VERIFY(!candidates.isEmpty());
    for (const IceCandidate &c : std::as_const(candidates)) {
        QVERIFY(c.candidate->startsWith(QLatin1String("candidate:")));
        QCOMPARE(c.sdpMid, gst::midOfMLine(sdp, *c.sdpMLineIndex));
        QVERIFY(c.sdpMid.has_value());
    }
}

void TestWebRtcGst::channelsOpenWithTheirOptions()
{
    WebRtcTestHost host;
    ViewerPeer viewer = await(connectViewer(&host));
    QStringList opened;
    for (DataChannel *c : {viewer.input, viewer.control, viewer.data}) {
        QCOMPARE(c->state(), DataChannelState::Connecting);
        connect(c, &DataChannel::stateChanged, this, [&opened, c](DataChannelState s) {
            if (s == DataChannelState::Open)
                opened.append(c->label());
        });
    }
    // Each channel's open comes on its own SCTP stream: the order of the events is not fixed.
    QTRY_COMPARE(opened.size(), 3);
    opened.sort();
    QCOMPARE(opened, (QStringList{"control", "data", "input"}));

    // The host sees the three with their options, with stream ids in the order of creation.
    QTRY_COMPARE(host.channels().size(), 3);
    auto channels = host.channels();
    std::sort(channels.begin(), channels.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    const QStringList labels{"input", "control", "data"};
    for (int i = 0; i < 3; ++i) {
        const auto &c = channels[i];
        QCOMPARE(c.label, labels[i]);
        QVERIFY(c.ordered);
        QCOMPARE(c.maxRetransmits, -1);
        QCOMPARE(c.maxPacketLifetime, -1);
        QCOMPARE(c.protocol, QStringLiteral("sctp"));
        QVERIFY(!c.negotiated);
        QVERIFY(c.id >= 0);
    }
    QVERIFY(channels[0].id < channels[1].id && channels[1].id < channels[2].id);
}

void TestWebRtcGst::textBothWaysInOrder()
{
    WebRtcTestHost host;
    ViewerPeer viewer = await(connectViewer(&host));
    QTRY_VERIFY(allOpen(viewer));

    QList<QByteArray> echoed, onData;
    connect(viewer.control, &DataChannel::textMessage, this, [&](const QByteArray &t) { echoed.append(t); });
    connect(viewer.data, &DataChannel::textMessage, this, [&](const QByteArray &t) { onData.append(t); });
    int binary = 0;
    connect(viewer.control, &DataChannel::binaryMessage, this, [&] { ++binary; });

    QList<QByteArray> sent;
    for (int i = 0; i < 300; ++i)
        sent.append(QByteArray("{\"type\":\"n\",\"i\":") + QByteArray::number(i) + '}');
    sent.append(QStringLiteral("{\"text\":\"é ✓ — …\"}").toUtf8());
    for (const QByteArray &m : std::as_const(sent))
        viewer.control->sendText(m);

    QTRY_COMPARE_WITH_TIMEOUT(echoed.size(), sent.size(), 10000);
    QCOMPARE(echoed, sent);
    QCOMPARE(host.texts(QStringLiteral("control")), sent); // as text messages, in order
    QCOMPARE(host.binaryCount(), 0);
    QCOMPARE(binary, 0);

    host.sendText(QStringLiteral("data"), "from the host");
    QTRY_COMPARE(onData, QList<QByteArray>{"from the host"});
}

void TestWebRtcGst::videoFramesReachTheSink_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("resized");
    QTest::newRow("VP8") << "VP8" << QSize(320, 240) << QSize(480, 270);
    QTest::newRow("VP9") << "VP9" << QSize(320, 180) << QSize(256, 144);
    QTest::newRow("H.264") << "H264" << QSize(640, 360) << QSize(320, 240);
}

void TestWebRtcGst::videoFramesReachTheSink()
{
    QFETCH(QString, codec);
    QFETCH(QSize, size);
    QFETCH(QSize, resized);
    HostOptions options;
    options.codec = codec;
    options.size = size;
    WebRtcTestHost host(options);
    auto renderer = WebRtcFactory::real().createRenderer();
    await(renderer->initialize());
    QCOMPARE(renderer->frameSize(), QSizeF(0, 0));
    QVideoSink sink;
    FrameCounter frames(&sink);
    renderer->setVideoSink(&sink);
    QSignalSpy sizeChanges(renderer.get(), &VideoRenderer::frameSizeChanged);

    ViewerPeer viewer = await(connectViewer(&host));
    Recorder events(viewer.pc.get(), this);
    QTRY_VERIFY_WITH_TIMEOUT(events.firstStream(QStringLiteral("video")), 10000);
    QCOMPARE(events.tracks.size(), 1);
    QCOMPARE(events.tracks[0].streams.size(), 1);
    renderer->setSource(events.firstStream(QStringLiteral("video")));

    QTRY_COMPARE_WITH_TIMEOUT(renderer->frameSize(), QSizeF(size), 10000);
    QTRY_VERIFY(frames.count(size) >= 10);
    QCOMPARE(sizeChanges.size(), 1);

    // Hosts change the resolution mid-stream.
    host.setVideoSize(resized);
    QTRY_COMPARE_WITH_TIMEOUT(renderer->frameSize(), QSizeF(resized), 10000);
    QTRY_VERIFY(frames.count(resized) >= 10);
    QCOMPARE(sizeChanges.size(), 2);

    renderer->setVideoSink(nullptr);
    const int before = frames.count(resized);
    QTest::qWait(300);
    QVERIFY(frames.count(resized) <= before + 1); // at most the frame being copied
    await(renderer->dispose());
}

void TestWebRtcGst::imagesAtTheSizeShown()
{
    HostOptions options;
    options.size = QSize(640, 360);
    WebRtcTestHost host(options);
    auto renderer = WebRtcFactory::real().createRenderer();
    await(renderer->initialize());
    QSignalSpy ready(renderer.get(), &VideoRenderer::imageReady);
    renderer->setImageSize(QSize(300, 169));
    ViewerPeer viewer = await(connectViewer(&host));
    Recorder events(viewer.pc.get(), this);
    QTRY_VERIFY_WITH_TIMEOUT(events.firstStream(QStringLiteral("video")), 10000);
    renderer->setSource(events.firstStream(QStringLiteral("video")));

    QTRY_VERIFY_WITH_TIMEOUT(ready.size() > 0, 10000);
    const QImage image = renderer->takeImage();
    QCOMPARE(image.size(), QSize(300, 169));
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QVERIFY(renderer->takeImage().isNull()); // taken once

    // Nobody takes the images for a while: one waits, newer ones replace it, one wake-up.
    ready.clear();
    const VideoFrameStats before = renderer->frameStats();
    QTRY_VERIFY_WITH_TIMEOUT(renderer->frameStats().decoded - before.decoded >= 5, 10000);
    const VideoFrameStats after = renderer->frameStats();
    QCOMPARE(after.replaced - before.replaced, after.decoded - before.decoded - 1);
    QCOMPARE(ready.size(), 1);
    QVERIFY(!renderer->takeImage().isNull());
    QVERIFY(renderer->takeImage().isNull());

    // A new size is what the next images have.
    renderer->setImageSize(QSize(160, 90));
    QImage taken;
    for (int i = 0; i < 500 && taken.isNull(); ++i) {
        QTest::qWait(10);
        taken = renderer->takeImage();
    }
    QCOMPARE(taken.size(), QSize(160, 90));
    renderer->setImageSize({});
    QTest::qWait(200);
    renderer->takeImage();
    QTest::qWait(200);
    QVERIFY(renderer->takeImage().isNull());
    await(renderer->dispose());
}

// Views and sinks go away with frames arriving fast, without being detached first (as when a
// screen is torn down after its session was dropped); the renderer goes with views attached.
void TestWebRtcGst::viewsComeAndGoWhileFramesFlow()
{
    HostOptions options;
    options.size = QSize(640, 360);
    options.fps = 60;
    WebRtcTestHost host(options);
    ViewerPeer viewer = await(connectViewer(&host));
    Recorder events(viewer.pc.get(), this);
    QTRY_VERIFY_WITH_TIMEOUT(events.firstStream(QStringLiteral("video")), 10000);
    QQuickWindow window;
    window.resize(320, 200);
    window.show();
    auto *random = QRandomGenerator::global();
    int sinkFrames = 0;
    int viewFrames = 0;
    for (int round = 0; round < 40; ++round) {
        auto renderer = WebRtcFactory::real().createRenderer();
        renderer->setSource(events.firstStream(QStringLiteral("video")));
        for (int view = 0; view < 4; ++view) {
            if ((round + view) % 2) {
                auto *sink = new QVideoSink;
                connect(sink, &QVideoSink::videoFrameChanged, this, [&] { ++sinkFrames; });
                renderer->setVideoSink(sink);
                QTest::qWait(int(random->bounded(40)));
                delete sink;
            } else {
                auto *item = new VideoView(window.contentItem());
                item->setSize(QSizeF(320, 200));
                item->setRenderer(renderer.get());
                connect(renderer.get(), &VideoRenderer::imageReady, this, [&] { ++viewFrames; });
                QTest::qWait(int(random->bounded(40)));
                if (view == 3)
                    break; // the renderer goes first, the view stays a moment
                delete item;
            }
        }
        renderer.reset();
        QTest::qWait(int(random->bounded(10)));
        qDeleteAll(window.contentItem()->childItems());
    }
    QVERIFY(sinkFrames > 0);
    QVERIFY(viewFrames > 0);
}

void TestWebRtcGst::audioTrackIsReportedAsAudio()
{
    HostOptions options;
    options.audio = true;
    WebRtcTestHost host(options);
    ViewerPeer viewer = await(connectViewer(&host));
    Recorder events(viewer.pc.get(), this);
    QTRY_COMPARE_WITH_TIMEOUT(events.tracks.size(), 2, 10000);
    QStringList kinds{events.tracks[0].kind, events.tracks[1].kind};
    kinds.sort();
    QCOMPARE(kinds, (QStringList{"audio", "video"}));
    QCOMPARE(events.tracks[0].streams.size(), 1);
    QCOMPARE(events.tracks[1].streams.size(), 1);
    QVERIFY(events.tracks[0].streams[0] != events.tracks[1].streams[0]);
    QVERIFY(!events.tracks[0].streams[0]->id().isEmpty());
}

void TestWebRtcGst::videoTrackStreams_data()
{
    using S = HostOptions::StreamIds;
    QTest::addColumn<HostOptions::StreamIds>("streamIds");
    QTest::addColumn<int>("streams");
    QTest::newRow("named on the ssrc lines") << S::AsWebrtcbin << 1;
    QTest::newRow("named by the m-line alone") << S::MediaLevelOnly << 1;
    QTest::newRow("named nowhere") << S::None << 0;
}

void TestWebRtcGst::videoTrackStreams()
{
    QFETCH(HostOptions::StreamIds, streamIds);
    QFETCH(int, streams);
    HostOptions options;
    options.streamIds = streamIds;
    WebRtcTestHost host(options);
    ViewerPeer viewer = await(connectViewer(&host));
    Recorder events(viewer.pc.get(), this);
    QTRY_COMPARE_WITH_TIMEOUT(events.tracks.size(), 1, 10000);
    QCOMPARE(events.tracks[0].kind, QStringLiteral("video"));
    QCOMPARE(events.tracks[0].streams.size(), streams);
}

void TestWebRtcGst::remoteCandidateFields_data()
{
    QTest::addColumn<CandidateFields>("fields");
    QTest::newRow("index only") << CandidateFields::IndexOnly;
    QTest::newRow("mid only") << CandidateFields::MidOnly;
}

void TestWebRtcGst::remoteCandidateFields()
{
    QFETCH(CandidateFields, fields);
    WebRtcTestHost host;
    ViewerPeer viewer = await(connectViewer(&host, fields));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.pc->connectionState(), PeerConnectionState::Connected, 10000);
    QTRY_VERIFY(allOpen(viewer));
}

void TestWebRtcGst::stackErrorsBecomeExceptions_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("SDP that is not SDP") << 0;
    QTest::newRow("unknown description type") << 1;
    QTest::newRow("answer without an offer") << 2;
    QTest::newRow("candidate without mid or index") << 3;
    QTest::newRow("candidate with an unknown mid") << 4;
    QTest::newRow("candidate that is not a candidate") << 5;
}

void TestWebRtcGst::stackErrorsBecomeExceptions()
{
    QFETCH(int, which);
    auto pc = await(WebRtcFactory::real().createPeerConnection({}));
    await(pc->addRecvOnlyVideoTransceiver());
    const QString offer = await(pc->createOffer()).sdp;
    QString text;
    try {
        switch (which) {
        case 0:
            await(pc->setRemoteDescription({QStringLiteral("hello"), QStringLiteral("answer")}));
            break;
        case 1:
            await(pc->setRemoteDescription({offer, QStringLiteral("final")}));
            break;
        case 2:
            await(pc->setRemoteDescription({offer, QStringLiteral("answer")}));
            break;
        case 3:
            await(pc->addIceCandidate({QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9 typ host"), {}, {}}));
            break;
        case 4:
            await(pc->addIceCandidate({QStringLiteral("candidate:1 1 UDP 1 127.0.0.1 9 typ host"), "nope", {}}));
            break;
        case 5:
            await(pc->addIceCandidate({QStringLiteral("hello"), {}, 0}));
            break;
        }
    } catch (const PlatformError &e) {
        text = errorText(e);
    }
    QVERIFY2(!text.isEmpty(), "no exception");
    qInfo() << text;
    // The connection is still usable afterwards.
    await(pc->setLocalDescription({offer, QStringLiteral("offer")}));
}

void TestWebRtcGst::closeCompletes()
{
    WebRtcTestHost host;
    ViewerPeer viewer = await(connectViewer(&host));
    QTRY_VERIFY(allOpen(viewer));
    Recorder events(viewer.pc.get(), this);

    QElapsedTimer timer;
    timer.start();
    for (DataChannel *c : {viewer.input, viewer.control, viewer.data}) {
        await(c->close());
        QCOMPARE(c->state(), DataChannelState::Closed);
    }
    const qint64 channelsMs = timer.elapsed();
    await(viewer.pc->close());
    qInfo() << "channels closed in" << channelsMs << "ms, all in" << timer.elapsed() << "ms";
    QVERIFY(channelsMs < 1500); // the peer acknowledges within milliseconds
    QCOMPARE(viewer.pc->connectionState(), PeerConnectionState::Closed);
    QCOMPARE(events.states.last(), PeerConnectionState::Closed);

    // Closed means closed: no sending, no second close, no further operations.
    viewer.control->sendText("dropped");
    await(viewer.pc->close());
    QVERIFY_THROWS_EXCEPTION(PlatformError, await(viewer.pc->createOffer()));
    QVERIFY_THROWS_EXCEPTION(PlatformError, await(viewer.pc->addIceCandidate({{}, {}, 0})));

    // Channels of a connection that was never negotiated close at once, by themselves or
    // with their connection.
    auto lonely = await(WebRtcFactory::real().createPeerConnection({}));
    DataChannel *first = await(lonely->createDataChannel(QStringLiteral("input"), {}));
    DataChannel *second = await(lonely->createDataChannel(QStringLiteral("control"), {}));
    timer.restart();
    await(first->close());
    QCOMPARE(first->state(), DataChannelState::Closed);
    await(lonely->close());
    QCOMPARE(second->state(), DataChannelState::Closed);
    QVERIFY(timer.elapsed() < 1000);
}

void TestWebRtcGst::turnServerGivesRelayCandidates()
{
    // A real TURN server on loopback, with a user name and password that need escaping.
    QTemporaryDir dir;
    QUdpSocket probe;
    QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
    const quint16 port = probe.localPort();
    probe.close();
    QProcess turn;
    turn.setProcessChannelMode(QProcess::MergedChannels);
    turn.start(QStringLiteral("turnserver"),
        {"-n", "--listening-ip=127.0.0.1", QStringLiteral("--listening-port=%1").arg(port), "--relay-ip=127.0.0.1",
            "--lt-cred-mech", "--user=vi@ewer:p/w:d%", "--realm=kestrove.test", "--no-tls", "--no-dtls", "--no-cli",
            "--pidfile=" + dir.filePath("turn.pid"), "--userdb=" + dir.filePath("turndb"), "--log-file=stdout",
            "--simple-log"});
    QVERIFY2(turn.waitForStarted(), "coturn's turnserver is needed");
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT((log += turn.readAll()).contains("Total General servers"), 10000);

    const QString server = QStringLiteral("127.0.0.1:%1").arg(port);
    auto pc = await(WebRtcFactory::real().createPeerConnection(
        {{"stun:" + server, {}, {}}, {"turn:" + server, QStringLiteral("vi@ewer"), QStringLiteral("p/w:d%")}}));
    QStringList candidates;
    connect(pc.get(), &PeerConnection::iceCandidate, this, [&](const IceCandidate &c) { candidates << *c.candidate; });
    await(pc->addRecvOnlyVideoTransceiver());
    await(pc->setLocalDescription(await(pc->createOffer())));
    QTRY_VERIFY_WITH_TIMEOUT(!candidates.filter(QStringLiteral(" typ relay ")).isEmpty(), 10000);
    turn.kill();
    turn.waitForFinished();
}

void TestWebRtcGst::destroyedWhileEventsAreInFlight()
{
    for (int round = 0; round < 3; ++round) {
        HostOptions options;
        options.audio = true;
        WebRtcTestHost host(options);
        ViewerPeer viewer = await(connectViewer(&host));
        auto renderer = WebRtcFactory::real().createRenderer();
        QVideoSink sink;
        renderer->setVideoSink(&sink);
        Recorder events(viewer.pc.get(), this);
        QTRY_VERIFY(allOpen(viewer));
        QTRY_VERIFY_WITH_TIMEOUT(events.firstStream(QStringLiteral("video")), 10000);
        renderer->setSource(events.firstStream(QStringLiteral("video")));
        QTRY_VERIFY(!renderer->frameSize().isEmpty());

        // Echoes, frames and state changes are on their way when the objects go.
        int texts = 0;
        QObject witness;
        connect(viewer.control, &DataChannel::textMessage, &witness, [&] { ++texts; });
        for (int i = 0; i < 200; ++i)
            viewer.control->sendText("{\"type\":\"flood\"}");
        QTRY_VERIFY(texts > 0);
        if (round == 1)
            renderer.reset(); // the renderer first, with frames arriving
        viewer.pc.reset();
        const int textsAtDestruction = texts;
        const int tracksAtDestruction = int(events.tracks.size());
        QTest::qWait(400);
        QCOMPARE(texts, textsAtDestruction);
        QCOMPARE(int(events.tracks.size()), tracksAtDestruction);
        if (renderer)
            renderer->setVideoSink(nullptr);
    }
}

void TestWebRtcGst::deadPeerFailsWhileIdlePeerStays()
{
    // One host is killed; the other stops its video after a second, like a still screen,
    // and must not be taken for dead.
    WebRtcHostProcess doomedHost(QStringLiteral(KESTROVE_WEBRTC_TEST_HOST), HostOptions{});
    HostOptions idle;
    idle.stopVideoAfterFrames = 30;
    WebRtcTestHost idleHost(idle);
    ViewerPeer doomed = await(connectViewer(&doomedHost));
    ViewerPeer healthy = await(connectViewer(&idleHost));
    Recorder doomedEvents(doomed.pc.get(), this);
    Recorder healthyEvents(healthy.pc.get(), this);
    QTRY_VERIFY_WITH_TIMEOUT(doomedEvents.firstStream(QStringLiteral("video")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(healthyEvents.firstStream(QStringLiteral("video")), 10000);
    QTRY_VERIFY(allOpen(doomed) && allOpen(healthy));
    QCOMPARE(doomed.pc->connectionState(), PeerConnectionState::Connected);

    QElapsedTimer sinceKill;
    doomedHost.kill();
    sinceKill.start();
    QTRY_COMPARE_WITH_TIMEOUT(doomed.pc->connectionState(), PeerConnectionState::Failed, 32000);
    qInfo() << "dead peer reported Failed after" << sinceKill.elapsed() << "ms";
    QCOMPARE(doomedEvents.states.count(PeerConnectionState::Failed), 1);

    // The dead peer's channels close without waiting for it.
    QElapsedTimer closing;
    closing.start();
    for (DataChannel *c : {doomed.input, doomed.control, doomed.data})
        await(c->close());
    await(doomed.pc->close());
    QVERIFY(closing.elapsed() < 3000);

    // The idle peer has sent no video for longer than the silence limit by now.
    while (sinceKill.elapsed() < qint64(gst::tuning().silenceLimitMs) + 8000)
        QTest::qWait(500);
    QCOMPARE(healthy.pc->connectionState(), PeerConnectionState::Connected);
    QVERIFY(!healthyEvents.states.contains(PeerConnectionState::Failed));
    int echoed = 0;
    connect(healthy.control, &DataChannel::textMessage, this, [&] { ++echoed; });
    healthy.control->sendText("{\"type\":\"still-there\"}");
    QTRY_COMPARE(echoed, 1);
}

void TestWebRtcGst::statsOfAReceivedStream_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<int>("dropPercent");
    QTest::newRow("VP8") << "VP8" << 0;
    QTest::newRow("H.264, packets lost") << "H264" << 10;
}

void TestWebRtcGst::statsOfAReceivedStream()
{
    QFETCH(QString, codec);
    QFETCH(int, dropPercent);
    HostOptions options;
    options.codec = codec;
    options.size = QSize(320, 180);
    options.dropPercent = dropPercent;
    options.audio = true; // its stream must not be taken for the video's
    WebRtcTestHost host(options);
    auto renderer = WebRtcFactory::real().createRenderer();
    await(renderer->initialize());
    QVideoSink sink;
    renderer->setVideoSink(&sink);
    ViewerPeer viewer = await(connectViewer(&host));
    Recorder events(viewer.pc.get(), this);
    QTRY_VERIFY_WITH_TIMEOUT(events.firstStream(QStringLiteral("video")), 10000);
    renderer->setSource(events.firstStream(QStringLiteral("video")));
    QTRY_COMPARE_WITH_TIMEOUT(renderer->frameSize(), QSizeF(options.size), 10000);

    // Off, the stack's own figures are there and nothing else is measured.
    const InboundVideoStats first = await(viewer.pc->getStats());
    QVERIFY(first.hasVideo);
    QCOMPARE(first.codec, codec);
    QVERIFY(first.packetsReceived > 0);
    QVERIFY(first.bytesReceived > first.packetsReceived * 12); // at least the RTP headers
    QVERIFY(first.jitterSeconds && *first.jitterSeconds >= 0 && *first.jitterSeconds < 1);
    QVERIFY(!first.captureToScreenSeconds);
    QCOMPARE(first.jitterBufferEmittedCount, 0u);
    QTest::qWait(300);
    QCOMPARE(renderer->frameStats().received, 0u);
    QCOMPARE(renderer->frameStats().decodeTimed, 0u);
    QTRY_VERIFY(await(viewer.pc->getStats()).packetsReceived > first.packetsReceived);

    // On: frames into the decoder, decode and jitter-buffer times.
    viewer.pc->setDetailedStats(true);
    renderer->setDetailedStats(true);
    QTRY_VERIFY_WITH_TIMEOUT(renderer->frameStats().decodeTimed >= 10, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(await(viewer.pc->getStats()).jitterBufferEmittedCount >= 10, 5000);
    const VideoFrameStats frames = renderer->frameStats();
    QVERIFY(frames.received >= frames.decodeTimed);
    const double decodeMs = double(frames.decodeTimeUs) / double(frames.decodeTimed) / 1000;
    const InboundVideoStats measured = await(viewer.pc->getStats());
    const double jitterBufferMs = measured.jitterBufferDelaySeconds / double(measured.jitterBufferEmittedCount) * 1000;
    qInfo() << codec << "decode" << decodeMs << "ms/frame, jitter buffer" << jitterBufferMs << "ms, lost"
            << measured.packetsLost << "round trip" << measured.roundTripSeconds.value_or(-1);
    QVERIFY(decodeMs > 0 && decodeMs < 500);
    QVERIFY(jitterBufferMs >= 0 && jitterBufferMs < 1000);
    if (dropPercent)
        QTRY_VERIFY_WITH_TIMEOUT(await(viewer.pc->getStats()).packetsLost > 0, 5000);
    else
        QCOMPARE(measured.packetsLost, 0);

    // Off again: the probes are gone, the frames go on.
    renderer->setDetailedStats(false);
    viewer.pc->setDetailedStats(false);
    QTest::qWait(50); // a buffer may still be inside a probe that was just removed
    const VideoFrameStats frozen = renderer->frameStats();
    const quint64 frozenJitter = await(viewer.pc->getStats()).jitterBufferEmittedCount;
    QTRY_VERIFY_WITH_TIMEOUT(renderer->frameStats().decoded >= frozen.decoded + 5, 5000);
    const VideoFrameStats later = renderer->frameStats();
    QCOMPARE(later.received, frozen.received);
    QCOMPARE(later.decodeTimed, frozen.decodeTimed);
    QCOMPARE(await(viewer.pc->getStats()).jitterBufferEmittedCount, frozenJitter);

    // A request still on its way when the connection goes ends in an error, not a crash.
    QCoro::Task<InboundVideoStats> inFlight = viewer.pc->getStats();
    renderer->setSource(nullptr);
    viewer.pc.reset();
    QVERIFY_THROWS_EXCEPTION(PlatformError, await(std::move(inFlight)));
    await(renderer->dispose());
}

QTEST_MAIN(TestWebRtcGst)
#include "test_webrtc_gst.moc"
