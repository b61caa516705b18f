// The impairment relay on loopback: a client socket sends stamped packets through it to an
// upstream socket that echoes them, and both ends record when each packet arrived.

#include "netsim.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <numeric>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Both ends run in this process and read this one monotonic clock, so the difference between two
// stamps is a true latency, which a step of the wall clock cannot distort.
int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Nanoseconds in a millisecond: 40 * ms is 40,000,000 and compares directly with differences of
// nowNs().
constexpr int64_t ms = 1'000'000;

// The head of every packet, copied in and out as raw memory. No byte order conversion is needed
// because sender and receiver are the same process, but the relay has to pass the payload on
// unchanged.
struct Probe {
    uint32_t seq;
    uint32_t client;
    int64_t sentNs;
};

// One recorded packet. `at` is the receiver's time, so at - probe.sentNs is the time since the
// client sent it, even for an echo. `fromPort` is in host byte order and names the socket that
// delivered the packet, which is the relay's, not the original sender's.
struct Arrival {
    Probe probe;
    int64_t at;
    uint16_t fromPort;
};

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket on 127.0.0.1 whose thread records every packet that arrives, and echoes it
// to its sender when asked to.
class Endpoint {
public:
    // The thread starts last, in the constructor's body, because read() uses the bound socket, the
    // mutex and the list, and the latter two are declared after m_thread.
    explicit Endpoint(bool echo = false, uint32_t id = 0) : m_id(id), m_echo(echo)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Asks for 4 MiB so that a burst waits in the kernel instead of being dropped there, which
        // the tests would take for loss in the relay.
        const int buffer = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        // Port 0 lets the kernel pick a free port, and getsockname reads back which one it was.
        sockaddr_in a = loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { read(); });
    }
    ~Endpoint()
    {
        // The reader sees the flag after at most one 20 ms poll. It is joined before the socket
        // closes, so it never polls a descriptor that is gone.
        m_done = true;
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }

    void send(uint16_t to, uint32_t seq, size_t size = 100)
    {
        // A packet is never smaller than its Probe; the bytes after the Probe stay zero.
        std::vector<char> data(std::max(size, sizeof(Probe)));
        const Probe probe {seq, m_id, nowNs()};
        std::memcpy(data.data(), &probe, sizeof probe);
        const sockaddr_in a = loopback(to);
        ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    }
    // n packets numbered from 0, one every interval on a fixed schedule; returns when each left.
    std::vector<int64_t> sendPaced(uint16_t to, int n, std::chrono::microseconds interval, size_t size = 100)
    {
        std::vector<int64_t> sent;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            // Sleeps until an absolute time, so one late packet does not push back the rest: at 2
            // ms, packet 150 is due 300 ms after the start however long the earlier sends took.
            std::this_thread::sleep_until(start + i * interval);
            // Taken just before send() stamps the packet, so this time is at or slightly before
            // the packet's own sentNs.
            sent.push_back(nowNs());
            send(to, i, size);
        }
        return sent;
    }
    std::vector<Arrival> arrivals() const
    {
        // Returns a copy made under the lock, so a test can walk through it while the reader
        // thread keeps appending.
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals.size();
    }

private:
    void read()
    {
        std::vector<char> buf(65536);
        while (!m_done) {
            pollfd p {m_fd, POLLIN, 0};
            // The timeout exists for m_done: without it the thread would block on a quiet socket
            // and the destructor's join would hang.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from {};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            // Stamped before the echo and the lock, so that neither adds to the measured latency.
            const int64_t at = nowNs();
            // Also covers a failed recvfrom: the cast keeps the comparison signed, so -1 counts as
            // too short. Such packets are neither echoed nor recorded.
            if (n < ssize_t(sizeof(Probe)))
                continue;
            // The bytes go back as they came, so the echo still carries the client's sequence
            // number, id and send time.
            if (m_echo)
                ::sendto(m_fd, buf.data(), n, 0, reinterpret_cast<sockaddr *>(&from), len);
            Probe probe;
            std::memcpy(&probe, buf.data(), sizeof probe);
            std::lock_guard lock(m_mutex);
            m_arrivals.push_back({probe, at, ntohs(from.sin_port)});
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    uint32_t m_id;
    bool m_echo;
    // Set by the destroying thread and read by the reader, hence atomic.
    std::atomic<bool> m_done {false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    // In order of arrival, guarded by m_mutex; inOrder() depends on that order.
    std::vector<Arrival> m_arrivals;
};

// Adds up the four reasons for a drop, so that together with forwardedPackets it accounts for the
// packets that came in.
uint64_t dropped(const netsim::Counters &c)
{
    return c.droppedLoss + c.droppedQueue + c.droppedOutage + c.droppedSend;
}

// Every packet sent (n of them, each echoed) either reached the far end or was counted as dropped.
bool settled(const netsim::Relay &relay, uint64_t n)
{
    // One snapshot serves both directions. What went up is what the upstream echoes: if 200 of
    // 2000 packets are lost on the way up, the way down must have taken in exactly 1800 before
    // this is true.
    const netsim::Stats s = relay.stats();
    return s.up.inPackets == n && s.up.forwardedPackets + dropped(s.up) == n
        && s.down.inPackets == s.up.forwardedPackets && s.down.forwardedPackets + dropped(s.down) == s.down.inPackets;
}

// Takes the config by value, since it fills in the upstream address itself. Tests have to finish
// their settings before this call; later changes go through the relay's own methods.
std::unique_ptr<netsim::Relay> startRelay(netsim::Config config, const Endpoint &upstream)
{
    config.upstream = "127.0.0.1:" + std::to_string(upstream.port());
    auto relay = std::make_unique<netsim::Relay>(std::move(config));
    std::string error;
    if (!relay->start(&error))
        qWarning("relay: %s", error.c_str());
    return relay;
}

// If a sequence number arrived twice, the later arrival wins.
std::map<uint32_t, int64_t> arrivalBySeq(const std::vector<Arrival> &arrivals)
{
    std::map<uint32_t, int64_t> out;
    for (const Arrival &a : arrivals)
        out[a.probe.seq] = a.at;
    return out;
}

// Gaps left by lost packets are fine, but a repeated number fails just like a swapped pair. An
// empty list is in order.
bool inOrder(const std::vector<Arrival> &arrivals)
{
    for (size_t i = 1; i < arrivals.size(); ++i)
        if (arrivals[i].probe.seq <= arrivals[i - 1].probe.seq)
            return false;
    return true;
}

QByteArray readLine(QProcess &p, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    // One wake-up may bring only part of a line, so this waits in 100 ms slices until a whole one
    // is there. On timeout it returns what has come so far, possibly nothing, which the callers'
    // JSON checks then reject.
    while (!p.canReadLine() && t.elapsed() < timeoutMs)
        p.waitForReadyRead(100);
    return p.readLine().trimmed();
}

} // namespace

// Qt Test runs each slot once per row of its _data function. Every run builds its own sockets and
// its own relay or process, so no counters carry over from one row to the next.
class TestNetsim : public QObject {
    Q_OBJECT

private slots:
    void loss_data()
    {
        QTest::addColumn<double>("upLoss");
        QTest::addColumn<double>("downLoss");
        QTest::newRow("none") << 0.0 << 0.0;
        QTest::newRow("up 10%") << 10.0 << 0.0;
        QTest::newRow("down 25%") << 0.0 << 25.0;
        QTest::newRow("both 10%") << 10.0 << 10.0;
        QTest::newRow("up all") << 100.0 << 0.0;
    }
    void loss()
    {
        QFETCH(double, upLoss);
        QFETCH(double, downLoss);
        Endpoint upstream(true), client;
        netsim::Config config;
        config.up.lossPercent = upLoss;
        config.down.lossPercent = downLoss;
        const auto relay = startRelay(config, upstream);
        const int n = 2000;
        client.sendPaced(relay->port(), n, 100us);
        // The counters are final only once every packet is accounted for; comparing earlier would
        // catch packets still on their way.
        QTRY_VERIFY_WITH_TIMEOUT(settled(*relay, n), 10000);
        const netsim::Stats s = relay->stats();
        // The relay counts a packet when it sends it, while the client's thread records it a
        // little later, so this waits instead of comparing at once.
        QTRY_COMPARE_WITH_TIMEOUT(client.count(), s.down.forwardedPackets, 2000);
        QCOMPARE(upstream.count(), s.up.forwardedPackets);

        // Five standard deviations of a binomial, so that a correct relay practically never fails.
        const auto near = [](uint64_t dropped, uint64_t of, double percent) {
            // For 10% of 2000 the expected count is 200 and the bound 5 * sqrt(180) + 0.5, about
            // 67.6, so 133 to 267 drops pass. At 0% and 100% the root is zero and the bound 0.5,
            // so the count must be exact.
            const double p = percent / 100, expected = of * p, bound = 5 * std::sqrt(of * p * (1 - p)) + 0.5;
            if (std::abs(double(dropped) - expected) <= bound)
                return true;
            qWarning("%llu of %llu dropped, %g expected", (unsigned long long)dropped, (unsigned long long)of, expected);
            return false;
        };
        QVERIFY(near(s.up.droppedLoss, s.up.inPackets, upLoss));
        QVERIFY(near(s.down.droppedLoss, s.down.inPackets, downLoss));
        // With only loss configured, the queue, outage and send counters must all stay at zero.
        QCOMPARE(dropped(s.up) + dropped(s.down), s.up.droppedLoss + s.down.droppedLoss);
        QCOMPARE(s.up.forwardedBytes, s.up.forwardedPackets * 100);
    }

    void lossRepeatsWithItsSeed()
    {
        const auto lost = [](uint64_t seed) {
            // This upstream does not echo, so only the way up takes part.
            Endpoint upstream, client;
            netsim::Config config;
            config.up.lossPercent = 20;
            config.seed = seed;
            const auto relay = startRelay(config, upstream);
            // Paced so that neither socket's buffer overflows while a slow (sanitized) build
            // looks away: a packet the kernel drops would count as the relay's.
            client.sendPaced(relay->port(), 500, 1ms);
            std::set<uint32_t> missing;
            if (!QTest::qWaitFor([&] { return relay->stats().up.inPackets == 500 && upstream.count() == relay->stats().up.forwardedPackets; }, 5000))
                return missing;
            // Starts with all 500 numbers and strikes out those that arrived; what is left was
            // lost.
            for (uint32_t i = 0; i < 500; ++i)
                missing.insert(i);
            for (const Arrival &a : upstream.arrivals())
                missing.erase(a.probe.seq);
            return missing;
        };
        const std::set<uint32_t> first = lost(7);
        // 20% of 500 is about 100 packets. Asking for more than 50 makes sure that the next
        // comparison is not between two empty sets.
        QVERIFY(first.size() > 50);
        QCOMPARE(lost(7), first);
        QVERIFY(lost(8) != first);
    }

    void delayAndJitter_data()
    {
        QTest::addColumn<int>("upDelay");
        QTest::addColumn<int>("upJitter");
        QTest::addColumn<int>("downDelay");
        QTest::addColumn<int>("downJitter");
        QTest::newRow("up delay") << 40 << 0 << 0 << 0;
        QTest::newRow("down delay and jitter") << 0 << 0 << 40 << 10;
        QTest::newRow("jitter as large as the delay, both ways") << 20 << 20 << 30 << 30;
        // Here delay - jitter is -25 ms. A packet cannot leave before it came, so check() uses 0
        // as the lower limit.
        QTest::newRow("jitter beyond the delay") << 5 << 30 << 0 << 0;
    }
    // Packets keep their order, none leaves before delay - jitter, and the jitter spreads them.
    void delayAndJitter()
    {
        QFETCH(int, upDelay);
        QFETCH(int, upJitter);
        QFETCH(int, downDelay);
        QFETCH(int, downJitter);
        Endpoint upstream(true), client;
        netsim::Config config;
        config.up.delayMs = upDelay;
        config.up.jitterMs = upJitter;
        config.down.delayMs = downDelay;
        config.down.jitterMs = downJitter;
        const auto relay = startRelay(config, upstream);
        const int n = 300;
        // Packets leave 2 ms apart, less than the jitter of the rows that have any, so a later
        // packet can draw a delay short enough to overtake an earlier one if the relay does not
        // hold it back.
        client.sendPaced(relay->port(), n, 2ms);
        QTRY_COMPARE_WITH_TIMEOUT(client.count(), size_t(n), 5000);

        const std::vector<Arrival> up = upstream.arrivals(), down = client.arrivals();
        QCOMPARE(up.size(), size_t(n));
        QVERIFY(inOrder(up));
        QVERIFY(inOrder(down));
        const std::map<uint32_t, int64_t> atUpstream = arrivalBySeq(up);
        const auto check = [](const std::vector<int64_t> &latencies, int delay, int jitter) {
            const auto [min, max] = std::minmax_element(latencies.begin(), latencies.end());
            const double mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / latencies.size();
            qInfo("delay %d ± %d: %.1f to %.1f ms, mean %.1f", delay, jitter, *min / 1e6, *max / 1e6, mean / 1e6);
            // For a delay of 40 and jitter of 10 the fastest packet needs at least 30 ms, the mean
            // may reach 80 ms, and fastest and slowest must lie at least 5 ms apart. The extra 30
            // ms in the mean leaves room for a busy machine. A failed check returns from this
            // lambda only, so the other direction is still checked.
            QVERIFY(*min >= std::max(0, delay - jitter) * ms);
            QVERIFY(mean <= (delay + jitter + 30) * ms);
            if (jitter > 0)
                QVERIFY(*max - *min >= jitter * ms / 2);
        };
        std::vector<int64_t> upLatency, downLatency;
        for (const Arrival &a : up)
            upLatency.push_back(a.at - a.probe.sentNs);
        // Measured from the packet's arrival at the upstream, so the delay on the way up does not
        // count. The lookup finds every number because all n packets were found there above.
        for (const Arrival &a : down)
            downLatency.push_back(a.at - atUpstream.at(a.probe.seq));
        check(upLatency, upDelay, upJitter);
        check(downLatency, downDelay, downJitter);
    }

    void outage_data()
    {
        QTest::addColumn<bool>("up");
        QTest::addColumn<bool>("down");
        QTest::addColumn<bool>("fromCommandLine");
        // This row puts the window in the config, which cuts both directions; the others call
        // addOutage on a running relay and choose the direction.
        QTest::newRow("both ways, from the start") << true << true << true;
        QTest::newRow("up, from now") << true << false << false;
        QTest::newRow("down, from now") << false << true << false;
    }
    // Packets sent well inside the window never come back, all others do.
    void outage()
    {
        QFETCH(bool, up);
        QFETCH(bool, down);
        QFETCH(bool, fromCommandLine);
        Endpoint upstream(true), client;
        netsim::Config config;
        if (fromCommandLine)
            config.outages = {{200, 200}};
        std::unique_ptr<netsim::Relay> relay;
        // t0 and t1 bracket the moment from which the relay counts the window: it opens between t0
        // + 200 ms and t1 + 200 ms and closes between t0 + 400 ms and t1 + 400 ms.
        const int64_t t0 = nowNs();
        if (fromCommandLine)
            relay = startRelay(config, upstream);
        else
            (relay = startRelay(config, upstream))->addOutage(up, down, 200ms, 200ms);
        const int64_t t1 = nowNs();
        const int n = 300;
        const std::vector<int64_t> sentAt = client.sendPaced(relay->port(), n, 2ms);
        QTRY_VERIFY_WITH_TIMEOUT(settled(*relay, n), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(client.count(), relay->stats().down.forwardedPackets, 2000);

        std::set<uint32_t> back;
        for (const Arrival &a : client.arrivals())
            back.insert(a.probe.seq);
        // Holds the numbers that reached the upstream, not all that the client sent.
        std::set<uint32_t> sent;
        for (const Arrival &a : upstream.arrivals())
            sent.insert(a.probe.seq);
        // The window opened between t0 and t1; a packet (and its echo) is taken to cross
        // loopback within 40 ms.
        int inside = 0;
        for (uint32_t seq = 0; seq < uint32_t(n); ++seq) {
            const int64_t at = sentAt[seq];
            // Uses the latest possible opening and the earliest possible closing. With t0 at 0 and
            // t1 at 1 ms, a packet sent from 201 up to 360 ms is surely inside, one sent before
            // 160 or from 401 ms on is surely outside, and those in between are not judged.
            const bool surelyIn = at >= t1 + 200 * ms && at + 40 * ms < t0 + 400 * ms;
            const bool surelyOut = at + 40 * ms < t0 + 200 * ms || at >= t1 + 400 * ms;
            if (surelyIn) {
                ++inside;
                QVERIFY2(!back.count(seq), qPrintable(QStringLiteral("%1 came back").arg(seq)));
                // An outage on the way up keeps the packet from the upstream. If only the way down
                // is cut, the packet must arrive there and just its echo is lost.
                QCOMPARE(bool(sent.count(seq)), !up);
            }
            if (surelyOut)
                QVERIFY2(back.count(seq), qPrintable(QStringLiteral("%1 lost").arg(seq)));
        }
        // The sure part of the window is close to 160 ms, or about 80 packets at 2 ms. This keeps
        // the test from passing with hardly any packet judged.
        QVERIFY(inside > 60);
        const netsim::Stats s = relay->stats();
        const uint64_t windowPackets = up ? s.up.droppedOutage : s.down.droppedOutage;
        // 200 ms at one packet every 2 ms makes 100 drops, give or take 15. When both ways are
        // cut, the packets are dropped on the way up and few echoes exist to be dropped, so the
        // way up is the one counted.
        QVERIFY2(windowPackets >= 85 && windowPackets <= 115, qPrintable(QString::number(windowPackets)));
        if (!up)
            QCOMPARE(s.up.droppedOutage, uint64_t(0));
        if (!down)
            QCOMPARE(s.down.droppedOutage, uint64_t(0));
    }

    void rateCap_data()
    {
        QTest::addColumn<bool>("capUp");
        QTest::addColumn<int>("queueMs");
        // A queueMs of 0 means that the test leaves the relay's default in place.
        QTest::newRow("up, default queue") << true << 0;
        QTest::newRow("down, short queue") << false << 100;
    }
    // 1000-byte packets at 2 Mbit/s into an 800 kbit/s cap: one leaves every 10 ms, the queue
    // takes what fits within its time and drops the rest.
    void rateCap()
    {
        QFETCH(bool, capUp);
        QFETCH(int, queueMs);
        Endpoint upstream(true), client;
        netsim::Config config;
        // A reference into config, so the cap has to be set before startRelay copies it.
        netsim::Impairment &capped = capUp ? config.up : config.down;
        capped.rateKbps = 800;
        if (queueMs)
            capped.queueMs = queueMs;
        // Read back from the config, so that the limits below also hold for the default queue.
        const int queue = capped.queueMs;
        const auto relay = startRelay(config, upstream);
        const int n = 250;
        const std::vector<int64_t> sentAt = client.sendPaced(relay->port(), n, 4ms, 1000);
        // From the first send to the last: 249 intervals of 4 ms, about 996 ms.
        const int64_t span = sentAt.back() - sentAt.front();
        QTRY_VERIFY_WITH_TIMEOUT(settled(*relay, n), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(client.count(), relay->stats().down.forwardedPackets, 2000);

        const netsim::Stats s = relay->stats();
        const netsim::Counters &c = capUp ? s.up : s.down;
        const std::vector<Arrival> out = capUp ? upstream.arrivals() : client.arrivals();
        // 1000 bytes are 8000 bits, which take 10 ms at 800 kbit/s.
        const int64_t sendTime = 10 * ms;
        qInfo("%llu forwarded, %llu dropped in %.0f ms", (unsigned long long)c.forwardedPackets,
            (unsigned long long)c.droppedQueue, span / 1e6);
        QCOMPARE(out.size(), c.forwardedPackets);
        QVERIFY(!out.empty());
        // Whatever the capped direction did not forward must have been dropped by its queue and
        // for no other reason.
        QCOMPARE(c.droppedQueue, c.inPackets - c.forwardedPackets);
        // The link is busy from the first packet on: the queue fills, then drains after the last.
        QVERIFY(double(c.forwardedPackets) >= double(span) / sendTime);
        // With a span of 996 ms, at least 100 of the 250 packets get through. A queue of 100 ms
        // adds about 10 more, and with 2 to spare the upper limit is 111.
        QVERIFY(double(c.forwardedPackets) <= double(span + queue * ms) / sendTime + 2);
        // Sent back to back, 110 packets keep the link busy for 1100 ms. The last one arriving
        // sooner would mean that the cap was exceeded, and more than 100 ms later that the link
        // stood idle.
        const int64_t busy = int64_t(out.size()) * sendTime;
        QVERIFY(out.back().at >= sentAt.front() + busy);
        QVERIFY(out.back().at <= sentAt.front() + busy + 100 * ms);
        for (const Arrival &a : out) {
            // Even a packet that finds the queue empty takes its own 10 ms on the link. The
            // longest wait is a full queue, with 60 ms allowed for the rest of the way.
            QVERIFY(a.at - a.probe.sentNs >= sendTime);
            QVERIFY(a.at - a.probe.sentNs <= (queue + 60) * ms);
        }
    }

    // Each client has its own way to the upstream server, and its replies come back to it alone.
    void repliesReachTheirClient()
    {
        Endpoint upstream(true), first(false, 1), second(false, 2);
        const auto relay = startRelay({}, upstream);
        // Both clients use the same sequence numbers, so only the id in the probe can reveal a
        // reply that went to the wrong one.
        for (int i = 0; i < 50; ++i) {
            first.send(relay->port(), i);
            second.send(relay->port(), i);
        }
        QTRY_COMPARE_WITH_TIMEOUT(first.count() + second.count(), size_t(100), 5000);
        for (const Endpoint *client : {&first, &second}) {
            const std::vector<Arrival> got = client->arrivals();
            QCOMPARE(got.size(), size_t(50));
            for (const Arrival &a : got) {
                QCOMPARE(a.probe.client, client == &first ? 1u : 2u);
                // A reply has to come from the port the client sent to, as if the relay were the
                // server itself.
                QCOMPARE(a.fromPort, relay->port());
            }
        }
        // Groups by the source port the upstream saw. Two ports with one id each show that the
        // relay talks to the upstream from a separate port for each client.
        std::map<uint16_t, std::set<uint32_t>> clientsByPort;
        for (const Arrival &a : upstream.arrivals())
            clientsByPort[a.fromPort].insert(a.probe.client);
        QCOMPARE(clientsByPort.size(), size_t(2));
        for (const auto &[port, ids] : clientsByPort)
            QCOMPARE(ids.size(), size_t(1));
        QCOMPARE(relay->stats().clients, uint64_t(2));
    }

    void settings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<double>("upLoss");
        QTest::addColumn<double>("downLoss");
        QTest::addColumn<int>("upDelay");
        QTest::addColumn<int>("downDelay");
        // A key without "up-" or "down-" applies to both directions.
        QTest::newRow("both directions") << "loss" << "2.5" << true << 2.5 << 2.5 << 0 << 0;
        QTest::newRow("down only") << "down-delay" << "40" << true << 0.0 << 0.0 << 0 << 40;
        QTest::newRow("up only") << "up-loss" << "100" << true << 100.0 << 0.0 << 0 << 0;
        // The rejected rows expect zeros throughout: a refused setting must leave both directions
        // as they were.
        QTest::newRow("unknown key") << "up-speed" << "4" << false << 0.0 << 0.0 << 0 << 0;
        QTest::newRow("negative") << "down-delay" << "-1" << false << 0.0 << 0.0 << 0 << 0;
        QTest::newRow("over 100%") << "up-loss" << "100.5" << false << 0.0 << 0.0 << 0 << 0;
        QTest::newRow("trailing junk") << "delay" << "4ms" << false << 0.0 << 0.0 << 0 << 0;
    }
    // What the command line and the "set" command share.
    void settings()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, ok);
        QFETCH(double, upLoss);
        QFETCH(double, downLoss);
        QFETCH(int, upDelay);
        QFETCH(int, downDelay);
        // The relay is never started; settings can be changed and read without it running.
        netsim::Relay relay(netsim::Config {});
        std::string error;
        QCOMPARE(relay.set(key.toStdString(), value.toStdString(), &error), ok);
        // An error text must be there exactly when the setting was refused.
        QCOMPARE(error.empty(), ok);
        const netsim::Impairment up = relay.impairment(netsim::Up), down = relay.impairment(netsim::Down);
        QCOMPARE(up.lossPercent, upLoss);
        QCOMPARE(down.lossPercent, downLoss);
        QCOMPARE(up.delayMs, upDelay);
        QCOMPARE(down.delayMs, downDelay);
    }

    // The program: the ready line, a packet both ways, live settings and stats on stdin, which
    // may close without ending it, and the last stats on SIGTERM.
    void program()
    {
        Endpoint upstream(true), client;
        QProcess netsim;
        netsim.start(QStringLiteral(KESTROVE_NETSIM),
            {"--upstream", QStringLiteral("127.0.0.1:%1").arg(upstream.port()), "--delay", "5", "--seed", "3"});
        // No port was given on the command line, so the ready line is the only way to learn where
        // to send.
        const QJsonObject ready = QJsonDocument::fromJson(readLine(netsim)).object();
        const int port = ready.value("port").toInt();
        QVERIFY(port > 0);
        QCOMPARE(ready.size(), 1);

        client.send(port, 1);
        // The first echo has to be back before the next command drops everything on the way down.
        QTRY_COMPARE_WITH_TIMEOUT(client.count(), size_t(1), 5000);
        // Both commands go in one write. The next line read must be the stats, so "set" may not
        // print a line of its own when it succeeds.
        netsim.write("set down-loss 100\nstats\n");
        const QJsonObject stats = QJsonDocument::fromJson(readLine(netsim)).object();
        QCOMPARE(stats.value("clients").toInt(), 1);
        for (const char *dir : {"up", "down"}) {
            const QJsonObject c = stats.value(dir).toObject();
            QCOMPARE(c.value("inPackets").toInt(), 1);
            QCOMPARE(c.value("inBytes").toInt(), 100);
            QCOMPARE(c.value("forwardedPackets").toInt(), 1);
            QCOMPARE(c.value("forwardedBytes").toInt(), 100);
            // The default of -1 makes a missing key fail instead of passing as zero.
            for (const char *key : {"droppedLoss", "droppedQueue", "droppedOutage", "droppedSend"})
                QVERIFY2(c.value(key).toInt(-1) == 0, key);
        }

        netsim.closeWriteChannel();
        // waitForFinished returns false on timeout, so this asks that the program is still running
        // 300 ms after its stdin closed.
        QVERIFY(!netsim.waitForFinished(300));
        client.send(port, 2);
        // The packet still gets up to the upstream, while its echo falls to the 100% loss set
        // earlier.
        QTRY_COMPARE_WITH_TIMEOUT(upstream.count(), size_t(2), 5000);
        netsim.terminate();
        QVERIFY(netsim.waitForFinished(5000));
        QCOMPARE(netsim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(netsim.exitCode(), 0);
        // QProcess keeps the output it has read, so the last line is available after the exit. It
        // counts two packets up and the one echo dropped, and the client still has only its first
        // reply.
        const QJsonObject last = QJsonDocument::fromJson(readLine(netsim)).object();
        QCOMPARE(last.value("up").toObject().value("forwardedPackets").toInt(), 2);
        QCOMPARE(last.value("down").toObject().value("droppedLoss").toInt(), 1);
        QCOMPARE(client.count(), size_t(1));
    }

    void badCommandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no upstream") << QStringList {};
        QTest::newRow("upstream without port") << QStringList {"--upstream", "127.0.0.1"};
        // The upstream is well formed from this row on, so the option after it is the only reason
        // to refuse.
        QTest::newRow("loss over 100") << QStringList {"--upstream", "127.0.0.1:9", "--loss", "101"};
        QTest::newRow("negative delay") << QStringList {"--upstream", "127.0.0.1:9", "--up-delay", "-5"};
        QTest::newRow("outage without duration") << QStringList {"--upstream", "127.0.0.1:9", "--outage", "100"};
        QTest::newRow("unknown option") << QStringList {"--upstream", "127.0.0.1:9", "--latency", "5"};
    }
    void badCommandLine()
    {
        QFETCH(QStringList, args);
        QProcess netsim;
        netsim.start(QStringLiteral(KESTROVE_NETSIM), args);
        // A program that accepted the arguments would keep running, so the wait itself would fail.
        QVERIFY(netsim.waitForFinished(5000));
        QCOMPARE(netsim.exitCode(), 2);
        // Nothing may appear on standard output, where a caller expects the ready line.
        QVERIFY(netsim.readAllStandardOutput().isEmpty());
    }
};

// Runs without a GUI but with a QCoreApplication, whose event loop the QTRY macros spin while they
// wait.
QTEST_GUILESS_MAIN(TestNetsim)
#include "test_netsim.moc"
