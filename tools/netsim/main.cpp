// netsim: a UDP impairment relay between the dev host and the TURN server for the network
// benchmark and the end-to-end tests. Prints {"port":N} once listening, takes commands on
// stdin, prints its counters on SIGTERM/SIGINT. See README.md.

#include "netsim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Exit code 2 marks a bad command line, apart from the 1 that main returns when the relay cannot
// start.
[[noreturn]] void usage(const std::string &why)
{
    std::fprintf(stderr, "netsim: %s\n", why.c_str());
    std::exit(2);
}

// Flushes at once because a piped stdout is block-buffered: a reader waiting for the port line or
// for the answer to stats would otherwise hang.
void printLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs one line of stdin. Answers go to stdout and complaints to stderr, so a reader of stdout
// meets nothing but JSON, and a bad command leaves the relay running as it was.
void command(netsim::Relay &relay, const std::string &line)
{
    std::istringstream in(line);
    // An absent word leaves its string empty, which is how the branches below count arguments;
    // extra catches one word too many, as in "set loss 5 10".
    std::string verb, a, b, extra;
    in >> verb >> a >> b >> extra;
    std::string error;
    if (verb.empty())
        return;
    if (verb == "stats" && a.empty()) {
        printLine(netsim::toJson(relay.stats()));
    } else if (verb == "outage" && b.empty()) {
        char *end = nullptr;
        // *end must be the terminating zero, so "500ms" is refused rather than read as 500.
        const long ms = std::strtol(a.c_str(), &end, 10);
        if (a.empty() || *end || ms < 0)
            std::fprintf(stderr, "netsim: outage takes a duration in ms\n");
        else
            relay.addOutage(true, true, std::chrono::milliseconds(0), std::chrono::milliseconds(ms));
    } else if (verb == "set" && !b.empty() && extra.empty()) {
        if (!relay.set(a, b, &error))
            std::fprintf(stderr, "netsim: %s\n", error.c_str());
    } else {
        std::fprintf(stderr, "netsim: unknown command: %s\n", line.c_str());
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // No Qt event loop runs here: the object supplies the argument list, and main polls its
    // descriptors itself.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("netsim"));

    QCommandLineParser p;
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption upstream(QStringLiteral("upstream"), QStringLiteral("Server to relay to, host:port."), QStringLiteral("addr"));
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to listen on; port 0 lets the system choose."), QStringLiteral("addr"), QStringLiteral("127.0.0.1:0"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Seed of loss and jitter."), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption outage(QStringLiteral("outage"), QStringLiteral("Both directions drop everything for DURATION_MS from AT_MS after start (repeatable)."), QStringLiteral("at_ms:duration_ms"));
    p.addOptions({upstream, listen, seed, outage});
    const char *const keys[][2] = {{"loss", "Random loss in percent"}, {"delay", "Delay in ms"},
        {"jitter", "Uniform jitter around the delay, ± ms"}, {"rate-kbps", "Rate cap in kbit/s of payload, 0 for none"},
        {"queue-ms", "Queue before the rate cap, in ms of data (default 200)"}};
    // Five keys under three prefixes make 15 options, kept in the order they are applied, whatever
    // their order on the command line: "--up-loss 5 --loss 1" ends with 5 up and 1 down.
    std::vector<std::pair<std::string, QCommandLineOption>> impairments;
    for (const char *prefix : {"", "up-", "down-"}) {
        for (const auto &[key, what] : keys) {
            const std::string name = std::string(prefix) + key;
            const QString scope = *prefix ? QStringLiteral("%1 only").arg(QLatin1String(prefix).chopped(1)) : QStringLiteral("both directions");
            impairments.emplace_back(name, QCommandLineOption(QString::fromStdString(name),
                QStringLiteral("%1, %2.").arg(QString::fromUtf8(what), scope), QStringLiteral("n")));
            p.addOption(impairments.back().second);
        }
    }
    // parse() rather than process(), which would exit by itself on an error. So --help must be
    // handled here, ahead of the check for --upstream, to work on its own.
    if (!p.parse(app.arguments()))
        usage(p.errorText().toStdString());
    if (p.isSet(help))
        p.showHelp(0);
    if (!p.positionalArguments().isEmpty())
        usage("unexpected argument " + p.positionalArguments().first().toStdString());
    if (!p.isSet(upstream))
        usage("--upstream is required");

    netsim::Config config;
    config.upstream = p.value(upstream).toStdString();
    config.listen = p.value(listen).toStdString();
    // start() would reject a bad address too, but as a failure to start with exit code 1.
    if (!netsim::validAddress(config.upstream))
        usage("--upstream takes host:port, got " + config.upstream);
    if (!netsim::validAddress(config.listen))
        usage("--listen takes host:port, got " + config.listen);
    bool ok = false;
    config.seed = p.value(seed).toULongLong(&ok);
    if (!ok)
        usage("--seed must be a whole number");
    // Both directions first, so that the up-/down- options override them.
    for (const auto &[name, option] : impairments) {
        std::string error;
        // The error text begins with the key, so the two dashes turn it into the option's name.
        if (p.isSet(option) && !netsim::applySetting(config.up, config.down, name, p.value(option).toStdString(), &error))
            usage("--" + error);
    }
    for (const QString &o : p.values(outage)) {
        const QStringList parts = o.split(QLatin1Char(':'));
        bool okAt = false, okDuration = false;
        // value() gives an empty string for an absent part, which toInt() then refuses. "500:200"
        // drops everything from 500 to 700 ms after the start.
        const int at = parts.value(0).toInt(&okAt), duration = parts.value(1).toInt(&okDuration);
        if (parts.size() != 2 || !okAt || !okDuration || at < 0 || duration < 0)
            usage("--outage takes AT_MS:DURATION_MS, got " + o.toStdString());
        config.outages.push_back({at, duration});
    }

    // Only the signalfd sees these; the packet thread inherits the mask.
    sigset_t endSignals;
    // A signalfd receives only signals that are blocked; unblocked, SIGTERM would kill the process
    // before the final counters are printed. This must come before start(), which creates the
    // packet thread.
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &endSignals, SFD_CLOEXEC);

    netsim::Relay relay(config);
    if (std::string error; !relay.start(&error)) {
        std::fprintf(stderr, "netsim: %s\n", error.c_str());
        return 1;
    }
    // Printed only after start() has bound the socket, so the number is the real one even for port
    // 0 and a client may send as soon as it reads it.
    printLine("{\"port\":" + std::to_string(relay.port()) + "}");

    // The end of stdin ends nothing: only a signal does.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Input not yet ended by a newline; a command may arrive split over several reads.
    std::string pending;
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The signal is looked at before stdin, so commands still waiting there are not run once
        // it has come.
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // End of input or a lasting error. A negative fd makes poll() skip the entry;
            // otherwise it would report the closed stdin forever and spin. A last line without a
            // newline still gets run.
            if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) {
                fds[1].fd = -1;
                command(relay, pending);
                continue;
            }
            // An interrupted read leaves n at -1, which the clamp turns into an append of nothing.
            pending.append(buf, size_t(std::max<ssize_t>(n, 0)));
            for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
                command(relay, pending.substr(0, eol));
        }
    }
    // Stopping joins the packet thread first, so the counters printed next are final. Packets
    // still held for their delay are counted as in, but neither as forwarded nor as dropped.
    relay.stop();
    printLine(netsim::toJson(relay.stats()));
    return 0;
}
