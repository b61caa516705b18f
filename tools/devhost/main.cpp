// devhost: a host agent for development and the end-to-end tests. Registers with the dev
// service's signaling relay, answers each viewer with a live synthetic desktop over WebRTC,
// negotiates access on the "control" channel and applies input from the "input" channel.
// Prints {"ready":true} on stdout once registered. See README.md.

#include "host_agent.h"
#include "core/allocator.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <gst/gst.h>
#include <sys/socket.h>
#include <unistd.h>


namespace {

int signalPipe[2] = {-1, -1};

void onTerminateSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

[[noreturn]] void usage(const QString &why)
{
    std::fprintf(stderr, "devhost: %s\n", qPrintable(why));
    std::exit(2);
}

int intOption(const QCommandLineParser &p, const QCommandLineOption &o, int min, int max)
{
    bool ok = false;
    const int v = p.value(o).toInt(&ok);
    if (!ok || v < min || v > max)
        usage(QStringLiteral("--%1 must be a number from %2 to %3").arg(o.names().first()).arg(min).arg(max));
    return v;
}

// webrtcbin takes a TURN server only as turn://user:pass@host:port, with both escaped; the
// command line takes the standard turn:host:port.
QString webRtcBinTurnServer(const QString &uri, const QString &user, const QString &password)
{
    static const QRegularExpression form(QStringLiteral("^(turns?):([^?/@]+)(\\?transport=(udp|tcp))?$"));
    const auto m = form.match(uri);
    if (!m.hasMatch())
        usage(QStringLiteral("--turn must be turn:HOST:PORT or turns:HOST:PORT"));
    const auto escaped = [](const QString &s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    return QStringLiteral("%1://%2:%3@%4%5").arg(m.captured(1), escaped(user), escaped(password), m.captured(2), m.captured(3));
}

} // namespace

int main(int argc, char *argv[])
{
    // The desktop is painted off screen; the host never opens a window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kestrove::keepLargeBlocksInOwnMaps();
    gst_init(&argc, &argv);
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devhost"));

    QCommandLineParser p;
    p.addHelpOption();
    const QCommandLineOption signaling(QStringLiteral("signaling"), QStringLiteral("Relay URL, wss://host:port."), QStringLiteral("url"));
    const QCommandLineOption ca(QStringLiteral("ca"), QStringLiteral("CA certificate(s) to trust (PEM)."), QStringLiteral("path"));
    const QCommandLineOption hostId(QStringLiteral("host-id"), QStringLiteral("Host id to register."), QStringLiteral("id"));
    const QCommandLineOption secret(QStringLiteral("secret"), QStringLiteral("Host secret."), QStringLiteral("secret"));
    const QCommandLineOption codec(QStringLiteral("codec"), QStringLiteral("vp8 or h264."), QStringLiteral("codec"), QStringLiteral("vp8"));
    const QCommandLineOption width(QStringLiteral("width"), QStringLiteral("Frame width."), QStringLiteral("px"), QStringLiteral("1280"));
    const QCommandLineOption height(QStringLiteral("height"), QStringLiteral("Frame height."), QStringLiteral("px"), QStringLiteral("720"));
    const QCommandLineOption fps(QStringLiteral("fps"), QStringLiteral("Frames per second."), QStringLiteral("n"), QStringLiteral("30"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Unattended access password (none: unattended refused)."), QStringLiteral("password"));
    const QCommandLineOption noUnattended(QStringLiteral("no-unattended"), QStringLiteral("Unattended access disabled."));
    const QCommandLineOption approve(QStringLiteral("approve"), QStringLiteral("auto, ask or deny."), QStringLiteral("how"), QStringLiteral("auto"));
    const QCommandLineOption approveDelay(QStringLiteral("approve-delay-ms"), QStringLiteral("Delay of an automatic answer."), QStringLiteral("ms"), QStringLiteral("500"));
    const QCommandLineOption log(QStringLiteral("log"), QStringLiteral("JSON lines of what the host receives."), QStringLiteral("file"));
    const QCommandLineOption bitrate(QStringLiteral("bitrate"), QStringLiteral("Video bitrate in kbit/s."), QStringLiteral("kbps"), QStringLiteral("2500"));
    const QCommandLineOption movingWindow(QStringLiteral("moving-window"), QStringLiteral("A window moves across the desktop all the time."));
    const QCommandLineOption fullMotion(QStringLiteral("full-motion"), QStringLiteral("Every pixel above the taskbar changes every frame (a video playing full screen)."));
    const QCommandLineOption gop(QStringLiteral("gop"), QStringLiteral("Seconds between keyframes; 0: only at the start and when the viewer asks."), QStringLiteral("seconds"), QStringLiteral("2"));
    const QCommandLineOption fec(QStringLiteral("fec"), QStringLiteral("RED and ULPFEC when the viewer offers them."));
    const QCommandLineOption turn(QStringLiteral("turn"), QStringLiteral("TURN server, turn:HOST:PORT (repeatable)."), QStringLiteral("uri"));
    const QCommandLineOption turnUser(QStringLiteral("turn-user"), QStringLiteral("TURN user name."), QStringLiteral("user"));
    const QCommandLineOption turnPassword(QStringLiteral("turn-password"), QStringLiteral("TURN password."), QStringLiteral("password"));
    const QCommandLineOption relayOnly(QStringLiteral("relay-only"), QStringLiteral("Only relayed (TURN) candidates."));
    const QCommandLineOption stamp(QStringLiteral("stamp"), QStringLiteral("Each frame carries its capture time (CLOCK_MONOTONIC) as blocks in its top-left corner."));
    const QCommandLineOption loop(QStringLiteral("loop"), QStringLiteral("Encode this many seconds of the desktop once at start and send them in a loop (the stamp then reads the send time modulo the loop's length); 0: live."), QStringLiteral("seconds"), QStringLiteral("0"));
    p.addOptions({signaling, ca, hostId, secret, codec, width, height, fps, bitrate, gop, fec, movingWindow, fullMotion, stamp, loop,
        password, noUnattended, approve, approveDelay, log, turn, turnUser, turnPassword, relayOnly});
    p.process(app);

    HostOptions o;
    for (const auto *required : {&signaling, &ca, &hostId, &secret})
        if (!p.isSet(*required))
            usage(QStringLiteral("--%1 is required").arg(required->names().first()));
    o.signalingUrl = QUrl(p.value(signaling));
    if (o.signalingUrl.scheme() != u"wss")
        usage(QStringLiteral("--signaling must be a wss:// URL"));
    o.caPath = p.value(ca);
    o.hostId = p.value(hostId);
    o.secret = p.value(secret);
    o.codec = p.value(codec).toLower();
    if (o.codec != u"vp8" && o.codec != u"h264")
        usage(QStringLiteral("--codec must be vp8 or h264"));
    // I420 needs even sizes.
    o.width = intOption(p, width, 16, 4096) & ~1;
    o.height = intOption(p, height, 16, 4096) & ~1;
    o.fps = intOption(p, fps, 1, 120);
    o.bitrateKbps = intOption(p, bitrate, 100, 50000);
    bool gopOk = false;
    o.gopSeconds = p.value(gop).toDouble(&gopOk);
    if (!gopOk || o.gopSeconds < 0 || o.gopSeconds > 3600)
        usage(QStringLiteral("--gop must be a number of seconds from 0 to 3600"));
    o.fec = p.isSet(fec);
    if (p.isSet(turn) && (!p.isSet(turnUser) || !p.isSet(turnPassword)))
        usage(QStringLiteral("--turn needs --turn-user and --turn-password"));
    for (const QString &uri : p.values(turn))
        o.turnServers << webRtcBinTurnServer(uri, p.value(turnUser), p.value(turnPassword));
    o.relayOnly = p.isSet(relayOnly);
    if (o.relayOnly && o.turnServers.isEmpty())
        usage(QStringLiteral("--relay-only needs a --turn server"));
    o.movingWindow = p.isSet(movingWindow);
    o.fullMotion = p.isSet(fullMotion);
    o.stamp = p.isSet(stamp);
    bool loopOk = false;
    o.loopSeconds = p.value(loop).toDouble(&loopOk);
    if (!loopOk || o.loopSeconds < 0 || o.loopSeconds > 10)
        usage(QStringLiteral("--loop must be a number of seconds from 0 to 10"));
    if (p.isSet(password))
        o.password = p.value(password);
    o.noUnattended = p.isSet(noUnattended);
    const QString how = p.value(approve);
    if (how == u"auto")
        o.approve = ApproveMode::Auto;
    else if (how == u"ask")
        o.approve = ApproveMode::Ask;
    else if (how == u"deny")
        o.approve = ApproveMode::Deny;
    else
        usage(QStringLiteral("--approve must be auto, ask or deny"));
    o.approveDelayMs = intOption(p, approveDelay, 0, 3600000);
    o.logPath = p.value(log);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        usage(QStringLiteral("cannot create the signal pipe"));
    QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(0); });
    struct sigaction sa = {};
    sa.sa_handler = onTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // A host runs long before its first viewer: its plugins are loaded and its DTLS certificate
    // made before it registers, so that a first viewer waits no longer than any other.
    for (const char *name : {"webrtcbin", "dtlsdec", "nicesrc", "appsrc", "x264enc", "rtph264pay",
             "vp8enc", "rtpvp8pay"}) {
        if (GstElement *e = gst_element_factory_make(name, nullptr))
            gst_object_unref(gst_object_ref_sink(e));
    }

    int exitCode = 0;
    {
        HostAgent agent(o);
        QObject::connect(&agent, &HostAgent::registered, [] {
            std::printf("{\"ready\":true}\n");
            std::fflush(stdout);
        });
        QObject::connect(&agent, &HostAgent::fatal, &app, [](const QString &why) {
            std::fprintf(stderr, "devhost: %s\n", qPrintable(why));
            QCoreApplication::exit(1);
        });
        QString error;
        if (!agent.start(&error)) {
            std::fprintf(stderr, "devhost: %s\n", qPrintable(error));
            return 2;
        }
        exitCode = app.exec();
        agent.shutdown();
    }
    return exitCode;
}
