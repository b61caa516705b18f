// The dev host agent as a process, driven through the dev service's relay by a webrtcbin
// viewer: registration, the answer and the video, access negotiation, input and its log,
// viewers one after another, and a clean exit.

#include "service/kestrove_api.h"
#include "support/await.h"
#include "support/devhost_process.h"
#include "support/test_env.h"
#include "test_viewer.h"

#include <QUdpSocket>
#include <QtTest>
#include <csignal>
#include <gst/gst.h>

using namespace kestrove;
using namespace kestrove::test;

namespace {

// Colours the tests look for in decoded frames. The top of the picture is lockPurple before access
// and topBand afterwards; blue is the background at the right-hand middle, and magenta is the
// pointer ring.
const QRgb topBand = qRgb(230, 120, 30);
const QRgb blue = qRgb(30, 90, 140);
const QRgb magenta = qRgb(255, 0, 255);
const QRgb lockPurple = qRgb(60, 30, 80);

// Lossy video shifts colours, so each channel may differ by the tolerance. The picture's states
// stay distinct: topBand and lockPurple are 170 apart in red, far more than twice 28, so no pixel
// can match both.
bool near(QRgb a, QRgb b, int tolerance = 28)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
        && qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Takes positions as fractions of the frame, so the same check works at any size: (0.5, 0.03) in
// 1280x720 is pixel (640, 21). The clamp keeps 1.0 inside the picture. Without a frame the result
// is 0, which is not near any of the colours above, so polling can start before the first frame.
QRgb at(const QImage &frame, double x, double y)
{
    if (frame.isNull())
        return 0;
    return frame.pixel(qMin(frame.width() - 1, int(x * frame.width())), qMin(frame.height() - 1, int(y * frame.height())));
}

QString rgb(QRgb c) { return QStringLiteral("(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)); }

// The payload type an SDP gives to an encoding ("VP8", "rtx" with apt=`apt`), or -1.
int payloadType(const QString &sdp, const QString &encoding, int apt = -1)
{
    static const QRegularExpression rtpmap(QStringLiteral("a=rtpmap:(\\d+) ([^/\r\n]+)/"));
    // Encoding names are compared without regard to case, and the first match wins. For "rtx"
    // there may be one entry per codec, so `apt` picks the one that belongs to the given payload
    // type.
    for (auto it = rtpmap.globalMatch(sdp); it.hasNext();) {
        const auto m = it.next();
        if (m.captured(2).compare(encoding, Qt::CaseInsensitive) != 0)
            continue;
        // The line end is part of the match, so a search for apt=9 does not accept a line that
        // says apt=96.
        if (apt < 0 || sdp.contains(QStringLiteral("a=fmtp:%1 apt=%2\r\n").arg(m.captured(1)).arg(apt)))
            return m.captured(1).toInt();
    }
    return -1;
}

// A missing stats line and a missing key both count as 0, so a test may poll a counter before the
// host has logged anything about the viewer.
quint64 counter(const std::optional<Json> &stats, const char *key)
{
    return stats ? stats->value(key, quint64(0)) : 0;
}

// coturn on the tests' namespace address, where libnice's candidates are (it gathers none on
// loopback): bound to 127.0.0.1, coturn here never received the
// UDP sent from that address, neither TURN requests nor the viewer's replies to the relay. It
// relays to loopback peers only when told to.
struct TurnServer {
    // Both values contain characters that separate the parts of a URI. A relay-only connection
    // therefore succeeds only if they are escaped on their way to webrtcbin.
    static constexpr const char *user = "vi@ewer";
    static constexpr const char *password = "p/w:d%";
    QTemporaryDir dir;
    QProcess process;
    QByteArray log;
    QHostAddress address;
    quint16 port = 0;
    QString error;

    // Returns true once coturn reports that its servers are up. On false, `error` holds the reason
    // when no test address was available; otherwise the collected `log` is what there is to show.
    bool start()
    {
        const QString ip = testNetworkAddress(&error);
        if (ip.isEmpty())
            return false;
        address = QHostAddress(ip);
        QUdpSocket probe;
        // Binding to port 0 lets the system pick a free port. The probe is closed again before
        // coturn starts, since coturn has to bind the same port.
        if (!probe.bind(address, 0))
            return false;
        port = probe.localPort();
        probe.close();
        // Both output streams go into one log, so a start-up failure is captured whichever stream
        // it was written to.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("turnserver"),
            {"-n", "--listening-ip=" + ip, QStringLiteral("--listening-port=%1").arg(port), "--relay-ip=" + ip,
                "--allow-loopback-peers", "--lt-cred-mech", QStringLiteral("--user=%1:%2").arg(user, password),
                "--realm=kestrove.test", "--no-tls", "--no-dtls", "--no-cli", "--pidfile=" + dir.filePath("turn.pid"),
                "--userdb=" + dir.filePath("turndb"), "--log-file=stdout", "--simple-log"});
        // Each read empties the process's buffer, so the output is accumulated: the awaited words
        // may arrive split over two reads.
        return process.waitForStarted()
            && QTest::qWaitFor([&] { return (log += process.readAll()).contains("Total General servers"); }, 10000);
    }
    // Over UDP, as through the impairment relay.
    QString uri() const { return QStringLiteral("turn:%1:%2?transport=udp").arg(address.toString()).arg(port); }
    ~TurnServer()
    {
        // Waiting after the kill makes sure the process is gone before the temporary directory
        // with its pid file and database is removed.
        process.kill();
        process.waitForFinished();
    }
};


} // namespace

// One dev service runs for the whole class, while each test starts its own host process and
// connects one or more viewers to it through the relay. A viewer signs in for a token, connects,
// negotiates access on the "control" channel and is then judged by its decoded frames, the replies
// it received and the host's log. Tests declare the host before the viewers, so that the viewers
// are destroyed first.
class TestDevHost : public QObject {
    Q_OBJECT

    std::unique_ptr<DevService> service;
    // Set once in initTestCase; hosts register at this relay and viewers connect through it.
    QString relayUrl;

    // Goes through the steps a real viewer needs: log in, turn the device id into a host id, then
    // ask for a token for that host. The API object is new each time, so every viewer starts from
    // its own sign-in.
    Json newToken()
    {
        KestroveApi api;
        await(api.login(QString::fromLatin1(DevService::demoEmail), QString::fromLatin1(DevService::demoPassword)));
        return await(api.connectToken(await(api.lookupHostId(QString::fromLatin1(DevService::demoDeviceId)))));
    }

    // Handing over the viewer does not mean that it is connected: callers go on to poll for
    // frames, the answer or the open control channel.
    std::unique_ptr<TestViewer> connectViewer(TestViewer::Options options = {})
    {
        auto viewer = std::make_unique<TestViewer>(options);
        viewer->connectTo(relayUrl, newToken(), QString::fromLatin1(DevService::demoHostId));
        return viewer;
    }

    // Where a test is not about the picture's size, a smaller one spares the shared CPU.
    static QStringList small() { return {"--width", "640", "--height", "360", "--fps", "15"}; }

    static QByteArray hello(const char *mode)
    {
        return QByteArray::fromStdString(Json{{"type", "hello"}, {"mode", mode}}.dump());
    }
    // The same message serves both modes; approval sends an empty password, since there a decision
    // on the host's side takes its place.
    static QByteArray auth(const char *mode, const char *password)
    {
        return QByteArray::fromStdString(Json{{"type", "auth"},
                                              {"mode", mode},
                                              {"password", password},
                                              {"email", "demo@kestrove.test"},
                                              {"location", "Test"}}
                                             .dump());
    }

    // Hello and auth once the control channel is open, as the viewer does.
    static void negotiate(TestViewer &viewer, const char *mode, const char *password)
    {
        // Nothing can be sent before the channel opens. A timeout returns from this helper only,
        // leaving the test to fail again at its own wait for a reply or a picture.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isOpen(QStringLiteral("control")), 20000);
        viewer.send(QStringLiteral("control"), hello(mode));
        viewer.send(QStringLiteral("control"), auth(mode, password));
    }

private slots:
    void initTestCase()
    {
        // GStreamer must be initialised before the first viewer creates an element.
        gst_init(nullptr, nullptr);
        service = std::make_unique<DevService>();
        QVERIFY(service->ok());
        useLocalService(service->apiPort(), service->signalingPort());
        relayUrl = service->signalingUrl();
    }

    void registration_data()
    {
        QTest::addColumn<QString>("hostId");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("ready");
        QTest::newRow("demo device") << DevService::demoHostId << DevService::demoHostSecret << true;
        QTest::newRow("wrong secret") << DevService::demoHostId << "not-the-secret" << false;
        // The secret is a valid one here, so the row shows that it does not open the door for
        // another host id.
        QTest::newRow("unknown host") << "h-000000000" << DevService::demoHostSecret << false;
    }

    void registration()
    {
        QFETCH(QString, hostId);
        QFETCH(QString, secret);
        QFETCH(bool, ready);
        DevHostProcess host(relayUrl, hostId, secret);
        QCOMPARE(host.waitReady(), ready);
        if (ready) {
            QCOMPARE(host.stop(), 0);
        } else {
            // A host that was refused must end by itself; stop() then only reports the exit code,
            // 1 for a failed registration.
            QTRY_VERIFY(!host.isRunning());
            QCOMPARE(host.stop(), 1);
            QVERIFY2(host.errors().contains("could not register"), host.errors().constData());
        }
    }

    void videoReachesViewer_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("audio");
        QTest::newRow("vp8 720p") << QStringList() << "VP8" << QSize(1280, 720) << false;
        QTest::newRow("h264 720p") << QStringList{"--codec", "h264"} << "H264" << QSize(1280, 720) << false;
        QTest::newRow("vp8 small, audio offered") << QStringList{"--width", "640", "--height", "360", "--fps", "15"}
                                                  << "VP8" << QSize(640, 360) << true;
    }

    void videoReachesViewer()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, codec);
        QFETCH(QSize, size);
        QFETCH(bool, audio);
        // The host gets a password in every row, so that the viewer can be kept at the lock frame
        // first and let in later.
        DevHostProcess host(*service, args + QStringList{"--password", "pw"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        TestViewer::Options options;
        options.audio = audio;
        auto viewer = connectViewer(options);

        // Before access is granted the viewer sees only the lock frame.
        QTRY_VERIFY_WITH_TIMEOUT(viewer->framesDecoded() > 0, 20000);
        // The codec and size are checked on the lock frame already, and the size again at the end:
        // granting access must not change the picture's format.
        QCOMPARE(viewer->videoCodec(), codec);
        QCOMPARE(viewer->lastFrame().size(), size);
        QVERIFY2(near(at(viewer->lastFrame(), 0.5, 0.03), lockPurple), qPrintable(rgb(at(viewer->lastFrame(), 0.5, 0.03))));
        // The answer announces the SSRC that the packets carry.
        QVERIFY(viewer->videoSsrc() != 0);
        // The space after the number is part of the match, so an SSRC that merely begins with the
        // same digits is not accepted.
        QVERIFY2(viewer->answerSdp().contains(QStringLiteral("a=ssrc:%1 ").arg(viewer->videoSsrc())),
                 qPrintable(viewer->answerSdp()));

        negotiate(*viewer, "unattended", "pw");
        QTRY_VERIFY_WITH_TIMEOUT(near(at(viewer->lastFrame(), 0.5, 0.03), topBand), 10000);
        // One frame is kept as the reference, both for the background colour and for seeing the
        // taskbar change.
        const QImage first = viewer->lastFrame();
        QVERIFY2(near(at(first, 0.8, 0.5), blue), qPrintable(rgb(at(first, 0.8, 0.5))));
        // The taskbar's slider and clock move.
        const QRect bar(0, int(size.height() * 0.9), size.width(), size.height() / 10);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->lastFrame().copy(bar) != first.copy(bar), 5000);
        QCOMPARE(viewer->lastFrame().size(), size);
        QCOMPARE(host.stop(), 0);
    }

    // Steps: a JSON text is sent on "control"; "await N" waits until N replies have come.
    void access_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<QByteArray>>("steps");
        QTest::addColumn<QStringList>("replies");
        // Replies are compared as text, so the order of the fields in the strings below matters as
        // well as their values.
        const QByteArray controlRequest = "{\"type\":\"control-request\"}";
        const QString ok = "{\"type\":\"auth-result\",\"ok\":true,\"controlGranted\":true}";
        const QString wrong = "{\"type\":\"auth-result\",\"ok\":false,\"reason\":\"wrong-password\"}";
        const QString notAllowed = "{\"type\":\"auth-result\",\"unattendedAllowed\":false}";
        const QString approved = "{\"type\":\"approved\"}";
        const QString granted = "{\"type\":\"control\",\"controlGranted\":true}";
        const QString refused = "{\"type\":\"control\",\"controlGranted\":false}";

        QTest::newRow("unattended, right password")
            << QStringList{"--password", "s3cret"} << QList{hello("unattended"), auth("unattended", "s3cret")}
            << QStringList{ok};
        // The sent password has one extra space at its end; the host must compare exactly and not
        // trim.
        QTest::newRow("unattended, wrong password")
            << QStringList{"--password", "s3cret"} << QList{hello("unattended"), auth("unattended", "s3cret ")}
            << QStringList{wrong};
        // An empty password must not count as matching a host that has none set.
        QTest::newRow("unattended, no password set")
            << QStringList() << QList{hello("unattended"), auth("unattended", "")} << QStringList{wrong};
        // A refused mode does not end the session: the same viewer may go on and ask for approval.
        // The await in between fixes which request each reply belongs to.
        QTest::newRow("unattended disabled, then approval")
            << QStringList{"--no-unattended", "--password", "s3cret"}
            << QList{hello("unattended"), auth("unattended", "s3cret"), QByteArray("await 1"), auth("approval", "")}
            << QStringList{notAllowed, approved};
        QTest::newRow("approval, then control")
            << QStringList() << QList{hello("approval"), auth("approval", ""), QByteArray("await 1"), controlRequest}
            << QStringList{approved, granted};
        // A viewer that was denied is still answered when it asks for control, and the answer is
        // no.
        QTest::newRow("approval denied") << QStringList{"--approve", "deny"}
                                         << QList{hello("approval"), auth("approval", ""), QByteArray("await 1"),
                                                  controlRequest}
                                         << QStringList{"{\"type\":\"denied\"}", refused};
        // Without any hello or auth the request gets a refusal rather than silence.
        QTest::newRow("control before access") << QStringList() << QList{controlRequest} << QStringList{refused};
        // The first three messages get no reply. The fourth is a proper auth message whose
        // password is a number, so it is answered as a wrong password, and the correct one after
        // it must still be accepted.
        QTest::newRow("malformed messages ignored")
            << QStringList{"--password", "s3cret"}
            << QList{QByteArray("not json"), QByteArray("[1,2]"), QByteArray("{\"type\":7}"),
                     QByteArray("{\"type\":\"auth\",\"mode\":\"unattended\",\"password\":12}"), hello("unattended"),
                     auth("unattended", "s3cret")}
            << QStringList{wrong, ok};
    }

    void access()
    {
        QFETCH(QStringList, args);
        QFETCH(QList<QByteArray>, steps);
        QFETCH(QStringList, replies);
        DevHostProcess host(*service, args + small() + QStringList{"--approve-delay-ms", "100"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        auto viewer = connectViewer();
        QTRY_VERIFY_WITH_TIMEOUT(viewer->isOpen(QStringLiteral("control")), 20000);
        for (const QByteArray &step : steps) {
            // "await 1" becomes the number 1. The count covers all replies since the connection
            // began, not just those since the last step.
            if (step.startsWith("await "))
                QTRY_COMPARE_WITH_TIMEOUT(viewer->received().size(), step.mid(6).toInt(), 5000);
            else
                viewer->send(QStringLiteral("control"), step);
        }
        // The count is awaited first, and the texts are compared after a pause, so that a surplus
        // reply is caught too.
        QTRY_COMPARE_WITH_TIMEOUT(viewer->received().size(), replies.size(), 5000);
        QTest::qWait(300); // and nothing more
        QCOMPARE(viewer->received(), replies);
        // The log keeps every message but never a password: any but an empty one is masked.
        static const QRegularExpression password(QStringLiteral("\"password\":(?!\"\")(\"[^\"]*\"|[^,}]*)"));
        // Applies the host's masking to what was sent. The pattern skips an empty password, and
        // takes either a quoted string or a bare value up to the next comma or brace, so
        // "password":12 is masked as well. The await steps were not sent and are left out.
        QStringList sent;
        for (const QByteArray &step : steps)
            if (!step.startsWith("await "))
                sent << QString::fromUtf8(step).replace(password, QStringLiteral("\"password\":\"********\""));
        QCOMPARE(host.logTexts(QStringLiteral("control")), sent);
        // The raw file is searched too, because a password could appear in it outside the
        // "control" entries compared above.
        QFile log(host.logPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains("s3cret"));
    }

    // One host, many viewers one after another: what a finished viewer took is given back.
    void memoryReturnsAfterEachViewer()
    {
#ifdef KESTROVE_SANITIZED
        QSKIP("the sanitizer's allocator keeps freed memory in quarantine");
#endif
        DevHostProcess host(*service);
        QVERIFY2(host.waitReady(), host.errors().constData());
        // Connects one viewer, waits for a picture and lets it leave. It returns a bool because
        // the QVERIFY macros return without a value; the loops below do the verifying.
        const auto cycle = [&] {
            auto viewer = connectViewer();
            if (!QTest::qWaitFor([&] { return viewer->framesDecoded() > 0; }, 20000))
                return false;
            viewer->stop();
            QTest::qWait(500); // the host drops the viewer on its session-stop
            return true;
        };
        // The first viewers fill what lives as long as the process (codec tables, the DTLS
        // certificate, thread pools).
        for (int i = 0; i < 3; ++i)
            QVERIFY2(cycle(), host.errors().constData());
        QTest::qWait(300);
        const double before = processRssMiB(host.pid());
        for (int i = 0; i < 8; ++i)
            QVERIFY2(cycle(), host.errors().constData());
        // The host lets the last viewer's pipeline go a moment after its session-stop.
        double after = processRssMiB(host.pid());
        (void)QTest::qWaitFor([&] { return (after = processRssMiB(host.pid())) - before < 10; }, 5000);
        qInfo("dev host: %.1f MiB after 3 viewers, %.1f MiB after 8 more", before, after);
        // The bound applies to all eight viewers together, so a steady loss of 1.25 MiB or more
        // for each one (8 x 1.25 = 10) fails the test.
        QVERIFY2(after - before < 10, qPrintable(QStringLiteral("%1 MiB after 3 viewers, %2 MiB after 8 more").arg(before).arg(after)));
        QCOMPARE(host.stop(), 0);
    }

    void approvalAskedOnTerminal()
    {
        // With "ask" the decision is typed into the host's standard input, and the question
        // appears on its error output.
        DevHostProcess host(*service, small() + QStringList{"--approve", "ask"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        auto viewer = connectViewer();
        negotiate(*viewer, "approval", "");
        QTRY_VERIFY_WITH_TIMEOUT(host.errors().contains(viewer->viewerId().toUtf8() + " asks to connect"), 20000);
        // Both lines are written at once. "maybe" is no answer and leads to a second question,
        // which the waiting "n" then settles.
        host.writeInput("maybe\nn\n");
        QTRY_COMPARE_WITH_TIMEOUT(viewer->received(), QStringList{"{\"type\":\"denied\"}"}, 5000);
        viewer->send(QStringLiteral("control"), auth("approval", ""));
        // The three questions are the first request, its repetition after "maybe", and this new
        // request, since an earlier denial does not decide later ones.
        QTRY_COMPARE_WITH_TIMEOUT(host.errors().count("asks to connect"), 3, 5000); // asked again after "maybe"
        host.writeInput("y\n");
        QTRY_COMPARE_WITH_TIMEOUT(viewer->received().size(), 2, 5000);
        QCOMPARE(viewer->received().last(), QStringLiteral("{\"type\":\"approved\"}"));
    }

    void inputIsLoggedAndDrawn_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("with control") << QByteArray("pw") << true;
        // An empty password selects approval mode below, which lets the viewer watch without
        // giving it control. Its input must still be logged but must not move the pointer.
        QTest::newRow("view only") << QByteArray("") << false;
    }

    void inputIsLoggedAndDrawn()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, drawn);
        DevHostProcess host(*service, small() + QStringList{"--password", "pw", "--approve-delay-ms", "0"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        auto viewer = connectViewer();
        const char *mode = password.isEmpty() ? "approval" : "unattended";
        negotiate(*viewer, mode, password.constData());
        // The first reply shows that access has been decided, so the inputs sent below are not
        // judged before that.
        QTRY_VERIFY_WITH_TIMEOUT(!viewer->received().isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(near(at(viewer->lastFrame(), 0.5, 0.03), topBand), 10000);

        // Besides ordinary events the list holds odd spacing, positions outside 0 to 1 and text
        // that is not JSON; the log has to keep each of them exactly as sent. The last entry
        // repeats the first position, so the pointer ends at (0.8, 0.5) whatever the move to (2,
        // -1) did.
        const QList<QByteArray> inputs{
            "{\"t\":\"move\",\"x\":0.8,\"y\":0.5}",
            "{\"t\":\"down\",\"btn\":\"left\"}",
            "{\"t\":\"up\",\"btn\":\"left\"}",
            "{\"t\":\"scroll\",\"dy\":-120}",
            "{\"t\":\"key\",\"key\":\"Enter\",\"mods\":[\"ctrl\",\"shift\"]}",
            "{\"t\":\"type\",\"text\":\"\xc3\xa9\"}",
            "{\"t\":\"type\",\"text\":\"\xe2\x80\xa6\"}",
            "{\"t\":\"combo\",\"name\":\"cad\"}",
            "{ \"t\" : \"move\", \"x\": 2, \"y\": -1 }",
            "not json \x01",
            "{\"t\":\"move\",\"x\":0.8,\"y\":0.5}",
        };
        for (const QByteArray &input : inputs)
            viewer->send(QStringLiteral("input"), input);
        // All the entries are awaited before the texts are compared, which then also proves their
        // order.
        QTRY_COMPARE_WITH_TIMEOUT(host.logTexts(QStringLiteral("input")).size(), inputs.size(), 5000);
        QStringList expected;
        for (const QByteArray &input : inputs)
            expected << QString::fromUtf8(input);
        QCOMPARE(host.logTexts(QStringLiteral("input")), expected);
        auto lines = host.logLines();
        // Stats lines come at times of their own, so they are taken out before the first remaining
        // line is compared with the hello.
        lines.removeIf([](const Json &line) { return line.value("channel", "") == "stats"; });
        QCOMPARE(lines.first().dump(), Json({{"channel", "control"}, {"text", hello(mode).toStdString()}}).dump());

        // The pointer ring sits 9 px around the last position.
        const auto ringVisible = [&] {
            // One copy of the frame serves the null check and the pixel. In 640x360 the pixel read
            // is (521, 180), 512 + 9 to the right. The tolerance is wider because video coding
            // smears so thin a line.
            const QImage f = viewer->lastFrame();
            return !f.isNull() && near(f.pixel(int(0.8 * f.width()) + 9, f.height() / 2), magenta, 60);
        };
        if (drawn) {
            QTRY_VERIFY_WITH_TIMEOUT(ringVisible(), 5000);
        } else {
            // Nothing signals that a ring will not be drawn, so the test waits a while and then
            // expects the plain background at the pointer's position.
            QTest::qWait(500);
            QVERIFY(!ringVisible());
            QVERIFY(near(at(viewer->lastFrame(), 0.8, 0.5), blue));
        }
    }

    void viewersOneAfterAnother()
    {
        DevHostProcess host(*service, small() + QStringList{"--approve-delay-ms", "0"});
        QVERIFY2(host.waitReady(), host.errors().constData());

        // A viewer that sends garbage through the relay changes nothing for the next ones.
        {
            auto bad = std::make_unique<TestViewer>();
            bad->connectTo(relayUrl, newToken(), QString::fromLatin1(DevService::demoHostId));
            // The viewer needs a working session first, so that the messages below reach the host
            // as belonging to a known viewer.
            QTRY_VERIFY_WITH_TIMEOUT(bad->answered(), 20000);
            const QByteArray target = DevService::demoHostId;
            // An offer without any media, a candidate with an unknown mid and no index, and one
            // with an index far out of range.
            bad->sendSignalText("{\"type\":\"offer\",\"target\":\"" + target + "\",\"offer\":{\"sdp\":\"v=0 nonsense\",\"type\":\"offer\"}}");
            bad->sendSignalText("{\"type\":\"ice\",\"target\":\"" + target + "\",\"candidate\":{\"candidate\":\"candidate:x\",\"sdpMid\":\"zz\",\"sdpMLineIndex\":null}}");
            bad->sendSignalText("{\"type\":\"ice\",\"target\":\"" + target + "\",\"candidate\":{\"candidate\":\"garbage\",\"sdpMLineIndex\":99}}");
            // The host's error text proves that the bad offer was really handled, not lost on the
            // way.
            QTRY_VERIFY2_WITH_TIMEOUT(host.errors().contains("the offer has no media section"), host.errors().constData(), 5000);
            bad->vanish();
        }

        int openFiles = 0;
        for (int i = 0; i < 6; ++i) {
            auto viewer = connectViewer();
            negotiate(*viewer, "approval", "");
            // Every viewer in turn must get the unlocked picture, which also shows that the ones
            // before it left the host usable.
            QTRY_VERIFY_WITH_TIMEOUT(viewer->framesDecoded() > 0 && near(at(viewer->lastFrame(), 0.5, 0.03), topBand),
                                     20000);
            // Half of them leave politely, the others just vanish; the relay reports both.
            if (i % 2)
                viewer->stop();
            else
                viewer->vanish();
            const std::string id = viewer->viewerId().toStdString();
            // The log search compares whole objects, so the host's line must have exactly these
            // three fields.
            const Json stop{{"channel", "signaling"}, {"type", "session-stop"}, {"from", id}};
            QTRY_VERIFY_WITH_TIMEOUT(host.logLines().contains(stop), 5000);
            // Each session's sockets go with it.
            const auto files = [&] { return int(QDir(QStringLiteral("/proc/%1/fd").arg(host.pid())).count()); };
            // The first session sets the baseline, after a pause in which its own sockets can
            // close. Later sessions must come back to that number or below it, so even one
            // descriptor kept per viewer is noticed.
            if (i == 0) {
                QTest::qWait(1000);
                openFiles = files();
            } else {
                QTRY_VERIFY2_WITH_TIMEOUT(files() <= openFiles, qPrintable(QString::number(files())), 3000);
            }
        }
        QVERIFY(host.isRunning());
        QCOMPARE(host.stop(), 0);
    }

    void twoViewersAtOnce()
    {
        DevHostProcess host(*service, small() + QStringList{"--approve-delay-ms", "0"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        // Both viewers are connected before either negotiates, so the two sessions exist side by
        // side from the start.
        auto first = connectViewer();
        auto second = connectViewer();
        negotiate(*first, "approval", "");
        negotiate(*second, "approval", "");
        for (auto *v : {first.get(), second.get()})
            QTRY_VERIFY_WITH_TIMEOUT(near(at(v->lastFrame(), 0.5, 0.03), topBand), 20000);
        // One leaving takes nothing from the other.
        first->stop();
        const Json stop{{"channel", "signaling"}, {"type", "session-stop"}, {"from", first->viewerId().toStdString()}};
        QTRY_VERIFY_WITH_TIMEOUT(host.logLines().contains(stop), 5000);
        // The count is taken after the first viewer's stop was logged, so further frames must come
        // from a stream that outlived it. Ten frames take about 0.7 s at 15 fps.
        const int frames = second->framesDecoded();
        QTRY_VERIFY_WITH_TIMEOUT(second->framesDecoded() > frames + 10, 5000);
        second->send(QStringLiteral("control"), "{\"type\":\"control-request\"}");
        // The two replies are the earlier approval and the answer to the control request, so the
        // remaining viewer's channel works in both directions.
        QTRY_COMPARE_WITH_TIMEOUT(second->received().size(), 2, 5000);
    }

    // Relayed candidates only, through a real TURN server whose user name and password need
    // escaping on their way to webrtcbin.
    void relayOnlyThroughTurn()
    {
        // Declared first so that the TURN server outlives the host and the viewer that relay
        // through it.
        TurnServer turn;
        QVERIFY2(turn.start(), turn.error.isEmpty() ? turn.log.constData() : qPrintable(turn.error));
        DevHostProcess host(*service, small() + QStringList{"--password", "pw", "--turn", turn.uri(), "--turn-user",
                                                 TurnServer::user, "--turn-password", TurnServer::password, "--relay-only"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        auto viewer = connectViewer();
        negotiate(*viewer, "unattended", "pw");
        QTRY_VERIFY2_WITH_TIMEOUT(near(at(viewer->lastFrame(), 0.5, 0.03), topBand), host.errors().constData(), 20000);
        // The host's candidates can come in separate messages or inside the answer, so both
        // sources are gathered. Dropping the first two characters, "a=", gives the answer's lines
        // the same form as the others.
        QStringList candidates = viewer->hostCandidates();
        for (const QString &line : viewer->answerSdp().split(QStringLiteral("\r\n")))
            if (line.startsWith(QStringLiteral("a=candidate:")))
                candidates << line.mid(2);
        // Without this check an empty list would pass the loop below.
        QVERIFY(!candidates.isEmpty());
        for (const QString &c : std::as_const(candidates))
            QVERIFY2(c.contains(QStringLiteral(" typ relay ")), qPrintable(c));
        QCOMPARE(host.stop(), 0);
    }

    void lossRepairedByRetransmission_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<bool>("fecOffered");
        QTest::newRow("vp8") << QStringList() << "VP8" << false;
        // The viewer offers FEC but the host was not started with --fec, so the answer has to
        // leave it out.
        QTest::newRow("h264, FEC offered, not wanted") << QStringList{"--codec", "h264"} << "H264" << true;
        QTest::newRow("vp8 with FEC") << QStringList{"--fec"} << "VP8" << true;
    }

    // The viewer loses one packet in 20 before its jitter buffer, which asks for them again.
    void lossRepairedByRetransmission()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, codec);
        QFETCH(bool, fecOffered);
        DevHostProcess host(*service, small() + args + QStringList{"--password", "pw"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        TestViewer::Options options;
        options.dropEvery = 20;
        options.fec = fecOffered;
        auto viewer = connectViewer(options);
        negotiate(*viewer, "unattended", "pw");
        QTRY_VERIFY_WITH_TIMEOUT(near(at(viewer->lastFrame(), 0.5, 0.03), topBand), 20000);

        // The answer pairs the codec with the RTX payload type the offer gave it, on an SSRC of its own.
        const QString answer = viewer->answerSdp();
        // The codec's number is read from the answer and the matching RTX number from the offer,
        // because the answer has to reuse the number the viewer chose.
        const int pt = payloadType(answer, codec);
        const int rtx = payloadType(viewer->offerSdp(), QStringLiteral("rtx"), pt);
        QVERIFY2(pt >= 0 && rtx >= 0, qPrintable(viewer->offerSdp()));
        QVERIFY2(answer.contains(QStringLiteral("a=rtpmap:%1 rtx/90000\r\n").arg(rtx)), qPrintable(answer));
        QVERIFY2(answer.contains(QStringLiteral("a=fmtp:%1 apt=%2\r\n").arg(rtx).arg(pt)), qPrintable(answer));
        // An FID group names the video SSRC first and the retransmission SSRC after it; the space
        // shows that a second one follows.
        QVERIFY2(answer.contains(QStringLiteral("a=ssrc-group:FID %1 ").arg(viewer->videoSsrc())), qPrintable(answer));
        // RED and ULPFEC only when both sides want them.
        const bool fec = args.contains(QStringLiteral("--fec"));
        QCOMPARE(payloadType(answer, QStringLiteral("red")) >= 0, fec);
        QCOMPARE(payloadType(answer, QStringLiteral("ulpfec")) >= 0, fec);

        const std::string id = viewer->viewerId().toStdString();
        // With one packet in 20 lost, five retransmissions need at least about 100 packets, so the
        // stream has to run for a while first.
        QTRY_VERIFY_WITH_TIMEOUT(counter(host.lastStats(viewer->viewerId()), "retransmitted") >= 5, 15000);
        // Dereferencing is allowed here because the wait above can only succeed once a stats line
        // exists.
        const Json stats = *host.lastStats(viewer->viewerId());
        QStringList keys;
        for (const auto &item : stats.items())
            keys << QString::fromStdString(item.key());
        // Fixes the names of the fields and their order, so a figure added to the host's stats
        // line has to be added here too.
        QCOMPARE(keys, QStringList({"channel", "viewer", "nacks", "plis", "firs", "retransmitted", "keyframes", "packets"}));
        QCOMPARE(stats["viewer"].get<std::string>(), id);
        // A request may go unanswered, but a retransmission without a request would be wrong, and
        // requests must stay fewer than the packets sent.
        QVERIFY2(stats["nacks"] >= stats["retransmitted"] && stats["packets"] > stats["nacks"], stats.dump().c_str());
        const int frames = viewer->framesDecoded();
        // Fifteen more frames are about one second of video at 15 fps, which shows that the
        // picture keeps moving despite the loss.
        QTRY_VERIFY_WITH_TIMEOUT(viewer->framesDecoded() > frames + 15, 5000);

        // A session's figures all come before its stop, which stays the last line it leaves.
        viewer->stop();
        const Json stop{{"channel", "signaling"}, {"type", "session-stop"}, {"from", id}};
        QTRY_VERIFY_WITH_TIMEOUT(!host.logLines().isEmpty() && host.logLines().last() == stop, 5000);
        // Leaves time for a late stats line to appear after the stop, which the checks below would
        // then find.
        QTest::qWait(1500);
        const auto lines = host.logLines();
        QCOMPARE(lines.last(), stop);
        const auto isStats = [&](const Json &line) {
            return line.value("channel", "") == "stats" && line.value("viewer", "") == id;
        };
        // Searches from the stop line onwards. The check above proved that the line is in the
        // list, so indexOf cannot give -1 here.
        QVERIFY(std::find_if(lines.begin() + lines.indexOf(stop), lines.end(), isStats) == lines.end());
    }

    void keyframeOnRequest_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("fir");
        QTest::newRow("vp8, PLI") << QStringList() << false;
        QTest::newRow("h264, FIR") << QStringList{"--codec", "h264"} << true;
    }

    // With --gop 0 a keyframe comes only when the viewer asks for one.
    void keyframeOnRequest()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, fir);
        DevHostProcess host(*service, small() + args + QStringList{"--gop", "0", "--password", "pw"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        auto viewer = connectViewer();
        negotiate(*viewer, "unattended", "pw");
        QTRY_VERIFY_WITH_TIMEOUT(near(at(viewer->lastFrame(), 0.5, 0.03), topBand), 20000);
        // Gives the host time to log figures that include the keyframe the stream started with.
        QTest::qWait(1500);
        const auto before = host.lastStats(viewer->viewerId());
        QVERIFY(counter(before, "keyframes") >= 1);
        // None unasked (the viewer's depayloader asks by itself after a loss).
        QTest::qWait(2500);
        const auto later = host.lastStats(viewer->viewerId());
        const auto asked = [](const std::optional<Json> &s) { return counter(s, "plis") + counter(s, "firs"); };
        // Compares growth between the two snapshots rather than totals: if one PLI came in
        // between, one more keyframe is allowed, and with no request none is.
        QVERIFY2(counter(later, "keyframes") - counter(before, "keyframes") <= asked(later) - asked(before),
                 later->dump().c_str());

        // The flag chooses the kind of request, so each row has to raise its own counter.
        viewer->requestKeyframe(fir);
        const char *request = fir ? "firs" : "plis";
        // Both counters must rise: the request has to be counted under its own name, and a
        // keyframe has to follow it.
        QTRY_VERIFY_WITH_TIMEOUT(counter(host.lastStats(viewer->viewerId()), "keyframes") > counter(later, "keyframes")
                && counter(host.lastStats(viewer->viewerId()), request) > counter(later, request), 5000);
    }

    void exitsCleanlyOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void exitsCleanlyOnSignal()
    {
        QFETCH(int, signal);
        DevHostProcess host(*service, small() + QStringList{"--approve-delay-ms", "0"});
        QVERIFY2(host.waitReady(), host.errors().constData());
        auto viewer = connectViewer();
        negotiate(*viewer, "approval", "");
        // The signal should hit a host that is streaming, so that there is a live session to take
        // down on the way out.
        QTRY_VERIFY_WITH_TIMEOUT(viewer->framesDecoded() > 0, 20000);
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(host.pid()), signal);
        // The process must have ended before stop() is called, so that the exit code of 0 comes
        // from the signal alone.
        QTRY_VERIFY_WITH_TIMEOUT(!host.isRunning(), 5000);
        QCOMPARE(host.stop(), 0);
        qInfo("exited %lld ms after the signal", t.elapsed());
    }
};

// QImage works without a GUI application, so this test needs no display.
QTEST_GUILESS_MAIN(TestDevHost)
#include "test_devhost.moc"
