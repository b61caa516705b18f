// browserhost: a host on a browser's WebRTC stack for the tests and benches. Starts Debian's
// chromium headless on host.html, which registers with the dev service's relay and answers
// viewers as the dev host does, sending a canvas; the page's reports come back on chromium's
// console and become the dev host's stdout line and log. See README.md.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler writes to [1] and the notifier in main watches [0]. Both stay -1 until
// socketpair fills them, which must happen before the handlers are installed.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where just a few calls such as write() are allowed. It therefore sends
// one byte and leaves stopping the browser to the event loop.
void onTerminateSignal(int)
{
    const char byte = 1;
    // The result is taken to quiet the compiler's unused-result warning; a handler could do
    // nothing about a failed write.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Exit code 2 marks a bad command line or an unusable path, while failures later in main give 1.
// std::exit skips the destructors of main's locals, so call this only before the temporary
// directory and the browser exist.
[[noreturn]] void usage(const QString &why)
{
    std::fprintf(stderr, "browserhost: %s\n", qPrintable(why));
    std::exit(2);
}

// Goes to stderr because stdout is kept for the ready line that a caller waits for.
void warn(const QByteArray &line) { std::fprintf(stderr, "browserhost: %s\n", line.constData()); }

// Whole microseconds, the rest cut off: 2 s and 1500999 ns give 2001500. main passes the page the
// monotonic reading minus the real one, so wall time plus that difference is monotonic time.
qint64 clockUs(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// An NSS database in the browser's HOME that trusts the test CA: the relay's certificate is
// checked as any other.
bool trustCa(const QString &home, const QString &caPath, QString *error)
{
    // Chromium on Linux looks for its user certificate database at this path under HOME, so main
    // must start the browser with the same home.
    const QString db = home + QStringLiteral("/.pki/nssdb");
    if (!QDir().mkpath(db)) {
        *error = QStringLiteral("cannot create %1").arg(db);
        return false;
    }
    // Runs certutil to its end and succeeds only on a normal exit with code 0. The channels are
    // merged so that the error text is caught whichever stream certutil used.
    const auto run = [&](const QStringList &args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("certutil"), args);
        // waitForFinished is also false when the program could not be started, so the message
        // below asks p.error() to tell a missing tool from a failed run.
        if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            *error = QStringLiteral("certutil %1: %2").arg(args.first(),
                p.error() == QProcess::FailedToStart ? QStringLiteral("not found (libnss3-tools)")
                                                     : QString::fromLocal8Bit(p.readAll()).trimmed());
            return false;
        }
        return true;
    };
    // The sql: prefix selects the SQLite form of the database.
    const QString d = QStringLiteral("sql:") + db;
    // The database must exist before a certificate can be added, and && stops at the first failure
    // with its error kept. The empty password avoids a prompt. "C,," trusts the CA to issue TLS
    // server certificates and leaves the mail and code signing fields empty.
    return run({QStringLiteral("-N"), QStringLiteral("-d"), d, QStringLiteral("--empty-password")})
        && run({QStringLiteral("-A"), QStringLiteral("-d"), d, QStringLiteral("-t"), QStringLiteral("C,,"),
            QStringLiteral("-n"), QStringLiteral("kestrove-test-ca"), QStringLiteral("-i"), caPath});
}

// A console line of chromium's log: ...CONSOLE...] "KVHOST {json}", source: ... The message is
// printed as it is, quotes and all.
std::optional<QByteArray> pageReport(const QByteArray &line)
{
    // The opening quote is part of the marker, which makes it 8 characters long, the offset added
    // below.
    const qsizetype at = line.indexOf("\"KVHOST ");
    if (at < 0)
        return std::nullopt;
    const qsizetype from = at + 8;
    // Searched from the end because the JSON may itself hold this text. Without it end is -1 and
    // the rest of the line is taken. "KVHOST {"ready":true}", source: x gives {"ready":true}.
    const qsizetype end = line.lastIndexOf("\", source:");
    return line.mid(from, (end > from ? end : line.size()) - from);
}

} // namespace

// Checks the options, packs them into the page's configuration, prepares a throwaway HOME, then
// starts the browser and lets the event loop relay its reports. Returns 0 after SIGTERM or SIGINT,
// and 1 when the setup or the browser fails.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("browserhost"));
    QCommandLineParser p;
    p.addHelpOption();
    // Without a value name the option is a plain flag; with one it takes an argument, and a null
    // def means no default.
    const auto opt = [](const char *name, const char *help, const char *value = nullptr, const char *def = nullptr) {
        return value ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help), QString::fromLatin1(value),
                           def ? QString::fromLatin1(def) : QString())
                     : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help));
    };
    const auto signaling = opt("signaling", "Relay URL, wss://host:port.", "url");
    const auto ca = opt("ca", "CA certificate to trust (PEM).", "path");
    const auto hostId = opt("host-id", "Host id to register.", "id");
    const auto secret = opt("secret", "Host secret.", "secret");
    const auto codec = opt("codec", "vp8 or h264.", "codec", "vp8");
    const auto width = opt("width", "Frame width.", "px", "1280");
    const auto height = opt("height", "Frame height.", "px", "720");
    const auto fps = opt("fps", "Frames per second.", "n", "30");
    const auto password = opt("password", "Unattended access password (none: unattended refused).", "password");
    const auto noUnattended = opt("no-unattended", "Unattended access disabled.");
    const auto approve = opt("approve", "auto or deny.", "how", "auto");
    const auto approveDelay = opt("approve-delay-ms", "Delay of the answer to an approval request.", "ms", "500");
    const auto log = opt("log", "JSON lines of what the host receives, and its counters.", "file");
    const auto stamp = opt("stamp", "Each frame carries its capture time (CLOCK_MONOTONIC) as the dev host's stamp.");
    const auto noFec = opt("no-fec", "Answer without RED and ULPFEC even when the viewer offers them.");
    const auto turn = opt("turn", "TURN server, turn:HOST:PORT (repeatable).", "uri");
    const auto turnUser = opt("turn-user", "TURN user name.", "user");
    const auto turnPassword = opt("turn-password", "TURN password.", "password");
    const auto relayOnly = opt("relay-only", "Only relayed (TURN) candidates.");
    const auto chromium = opt("chromium", "The browser to run.", "path", "/usr/bin/chromium");
    const auto page = opt("page", "The host page.", "path", KESTROVE_BROWSERHOST_PAGE);
    // The dev host's encoder options: the browser's encoder decides these itself.
    const auto ignoredValue = opt("bitrate", "Ignored (the browser adapts its rate).", "kbps");
    const auto ignoredGop = opt("gop", "Ignored (keyframes at the start and when asked for, as browsers send them).", "s");
    const auto ignoredFlags = {opt("moving-window", "Ignored (a window always moves)."), opt("fec", "Ignored (see --no-fec).")};
    p.addOptions({signaling, ca, hostId, secret, codec, width, height, fps, password, noUnattended, approve,
        approveDelay, log, stamp, noFec, turn, turnUser, turnPassword, relayOnly, chromium, page, ignoredValue,
        ignoredGop});
    // process() ends the program on an option it does not know, so these are registered to let a
    // dev host's command line work here unchanged.
    for (const auto &o : ignoredFlags)
        p.addOption(o);
    p.process(app);

    for (const auto *required : {&signaling, &ca, &hostId, &secret})
        if (!p.isSet(*required))
            usage(QStringLiteral("--%1 is required").arg(required->names().first()));
    if (!p.value(signaling).startsWith(u"wss://"))
        usage(QStringLiteral("--signaling must be a wss:// URL"));
    const QString codecName = p.value(codec).toLower();
    if (codecName != u"vp8" && codecName != u"h264")
        usage(QStringLiteral("--codec must be vp8 or h264"));
    if (p.value(approve) != u"auto" && p.value(approve) != u"deny")
        usage(QStringLiteral("--approve must be auto or deny"));
    // One user name and password serve every --turn server given.
    if (p.isSet(turn) && (!p.isSet(turnUser) || !p.isSet(turnPassword)))
        usage(QStringLiteral("--turn needs --turn-user and --turn-password"));
    // Without a TURN server there would be no relayed candidate, and so no connection at all.
    if (p.isSet(relayOnly) && !p.isSet(turn))
        usage(QStringLiteral("--relay-only needs a --turn server"));
    if (!QFileInfo::exists(p.value(chromium)))
        usage(QStringLiteral("no browser at %1 (install chromium)").arg(p.value(chromium)));

    // Sizes are rounded down to even numbers, 1281 to 1280, since 4:2:0 video halves both sides
    // for its chroma planes. The frame rate is held within 1..120: 500 becomes 120, and text that
    // is no number reads as 0 and becomes 1.
    nlohmann::ordered_json cfg{{"signaling", p.value(signaling).toStdString()},
        {"hostId", p.value(hostId).toStdString()}, {"secret", p.value(secret).toStdString()},
        {"codec", codecName.toStdString()}, {"width", p.value(width).toInt() & ~1},
        {"height", p.value(height).toInt() & ~1}, {"fps", qBound(1, p.value(fps).toInt(), 120)},
        {"password", p.value(password).toStdString()}, {"noUnattended", p.isSet(noUnattended)},
        {"approve", p.value(approve).toStdString()}, {"approveDelayMs", qMax(0, p.value(approveDelay).toInt())},
        {"stamp", p.isSet(stamp)}, {"fec", !p.isSet(noFec)}, {"turn", nlohmann::json::array()},
        {"turnUser", p.value(turnUser).toStdString()}, {"turnPassword", p.value(turnPassword).toStdString()},
        {"relayOnly", p.isSet(relayOnly)},
        // Both clocks read together: the page knows only the wall clock.
        {"monoMinusRealUs", std::to_string(clockUs(CLOCK_MONOTONIC) - clockUs(CLOCK_REALTIME))}};
    for (const QString &t : p.values(turn))
        cfg["turn"].push_back(t.toStdString());

    // Stays closed without --log, and the channel branch below then drops its reports.
    QFile logFile;
    if (p.isSet(log)) {
        logFile.setFileName(p.value(log));
        if (!logFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            usage(QStringLiteral("cannot write %1").arg(p.value(log)));
    }

    // Declared before the browser process and so destroyed after it: QProcess's destructor ends a
    // browser still running before its home and profile are deleted.
    QTemporaryDir dir;
    QString error;
    if (!dir.isValid() || !trustCa(dir.path(), p.value(ca), &error)) {
        warn(error.toLocal8Bit());
        return 1;
    }

    // A file URL needs an absolute path, so a relative --page is resolved against the working
    // directory.
    QUrl url = QUrl::fromLocalFile(QFileInfo(p.value(page)).absoluteFilePath());
    // The configuration travels in the URL's fragment. It is percent-encoded first, and StrictMode
    // takes it as already encoded, so a brace stays %7B and its percent sign is not encoded again.
    url.setFragment(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(cfg.dump()))),
        QUrl::StrictMode);
    // A profile of its own keeps this browser from handing the page to one that already runs.
    // Logging to stderr at level 0 is what brings the page's console lines to the reader below;
    // without it no report arrives. The window size uses the rounded numbers from cfg.
    QStringList args{QStringLiteral("--headless"), QStringLiteral("--user-data-dir=") + dir.filePath("profile"),
        QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"), QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-extensions"), QStringLiteral("--disable-sync"),
        QStringLiteral("--disable-component-update"), QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-breakpad"), QStringLiteral("--password-store=basic"),
        // A page that is never shown keeps its timers and its capture at full rate.
        QStringLiteral("--disable-background-timer-throttling"), QStringLiteral("--disable-renderer-backgrounding"),
        QStringLiteral("--disable-backgrounding-occluded-windows"),
        // Relay-only ICE needs real addresses: an mDNS name gives the TURN server nothing to permit.
        QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns"),
        QStringLiteral("--enable-logging=stderr"), QStringLiteral("--log-level=0"),
        QStringLiteral("--window-size=%1,%2").arg(cfg["width"].get<int>()).arg(cfg["height"].get<int>())};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0)
        args << QStringLiteral("--no-sandbox");
    args << url.toString(QUrl::FullyEncoded);

    QProcess browser;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the browser at the certificate database made by trustCa; the rest of the environment
    // is passed on.
    env.insert(QStringLiteral("HOME"), dir.path());
    browser.setProcessEnvironment(env);
    browser.setProcessChannelMode(QProcess::SeparateChannels);
    // Holds the bytes after the last newline until the rest of their line arrives.
    QByteArray pending;
    int status = 0;
    // Set once, by whichever comes first: finish() or the browser's own end. The other then does
    // nothing, so the first exit code stands.
    bool ending = false;
    // Asks the browser to end, kills it after 5 s and waits 2 s more. The flag is set before
    // terminate() because waitForFinished emits finished(), whose handler would otherwise report a
    // crash and exit with 1.
    const auto finish = [&](int code) {
        if (ending)
            return;
        ending = true;
        status = code;
        browser.terminate();
        if (!browser.waitForFinished(5000))
            browser.kill();
        browser.waitForFinished(2000);
        app.exit(status);
    };
    QObject::connect(&browser, &QProcess::readyReadStandardError, &app, [&] {
        pending += browser.readAllStandardError();
        qsizetype nl;
        // One read may bring several lines or half of one: "a\nb" handles a and keeps b in
        // pending.
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            const auto text = pageReport(line);
            // Chromium's own log lines are dropped unless the environment variable is set to
            // something.
            if (!text) {
                if (!qEnvironmentVariableIsEmpty("BROWSERHOST_VERBOSE"))
                    warn(line);
                continue;
            }
            // With false as the last argument bad JSON throws nothing but gives a discarded value,
            // which fails the object test and is printed as it came.
            const auto j = nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
            if (!j.is_object()) {
                warn(*text);
                continue;
            }
            // The keys are tried in this order, so a report holding several is handled by the
            // first that matches.
            if (j.contains("ready")) {
                std::printf("{\"ready\":true}\n");
                // Into a pipe stdout is buffered in blocks, and a waiting caller would not see the
                // line without the flush.
                std::fflush(stdout);
            } else if (j.contains("fatal")) {
                warn(QByteArray::fromStdString(j["fatal"].dump()));
                finish(1);
            } else if (j.contains("channel")) {
                if (logFile.isOpen()) {
                    // Written as the page sent it and flushed at once, so the log can be read
                    // while the host runs.
                    logFile.write(*text + '\n');
                    logFile.flush();
                }
            } else {
                warn(*text);
            }
        }
    });
    // A browser that ends by itself is a failure even with exit code 0, as the host cannot work
    // without it.
    QObject::connect(&browser, &QProcess::finished, &app, [&](int code, QProcess::ExitStatus) {
        if (ending)
            return;
        warn(QByteArray("the browser ended (") + QByteArray::number(code) + ")");
        ending = true;
        app.exit(1);
    });

    // Must come before the std::signal calls, or an early signal would write to descriptor -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier quit(signalPipe[0], QSocketNotifier::Read);
    // Being asked to stop counts as success, hence 0.
    QObject::connect(&quit, &QSocketNotifier::activated, &app, [&] { finish(0); });
    std::signal(SIGTERM, onTerminateSignal);
    std::signal(SIGINT, onTerminateSignal);

    browser.start(p.value(chromium), args);
    // Tells only that the process was launched; that the host can be used is known from the page's
    // ready report.
    if (!browser.waitForStarted(10000)) {
        warn("the browser did not start");
        return 1;
    }
    return app.exec();
}
