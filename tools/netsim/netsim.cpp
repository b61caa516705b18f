/*
 * Forwards datagrams between clients and the upstream server on one packet thread, deciding on
 * arrival whether each is dropped and, if not, when it leaves. The thread loops over flush(),
 * which sends what is due, and ppoll(), which sleeps until the next due time or arrival; receive()
 * then passes each datagram to admit(), which queues it on its direction's line. Each client gets
 * its own upstream socket, so a reply is matched to its client by the socket it came in on. The
 * caller's thread changes settings under a mutex and raises a flag; the packet thread copies them
 * before it admits more packets. Counters are atomics, readable at any time.
 */
#include "netsim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace netsim {

namespace {

constexpr int64_t msNs = 1'000'000;
// Datagrams taken in one recvmmsg() call; what is left over makes the next ppoll() return at once.
constexpr int batchSize = 32;
// Above the largest UDP payload, so no datagram is cut short.
constexpr size_t maxDatagram = 65536;
// A delay line without a rate cap has no queue limit of its own; this only guards memory.
constexpr size_t maxHeld = 200'000;
// 4 MiB, to ride out bursts; the kernel may grant less.
constexpr int socketBuffer = 4 << 20;

// Monotonic, so that a change of the wall clock cannot shift send times or outages.
int64_t now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Address {
    sockaddr_storage ss {};
    socklen_t len = 0;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

// Splits at the last colon, because an IPv6 host holds colons itself: "[::1]:80" gives "[::1]" and
// 80. An IPv6 host without brackets is tried as IPv4 and fails. No names are resolved, and *out
// may be overwritten even when the result is false.
bool parseAddress(std::string_view text, Address *out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string host(text.substr(0, colon));
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535)
        return false;
    *out = {};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&out->ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        out->len = sizeof(sockaddr_in6);
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&out->ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    out->len = sizeof(sockaddr_in);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// The address and port alone: the kernel may leave other bytes of sockaddr_storage unset.
std::string addressKey(const sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
        return std::string(reinterpret_cast<const char *>(&a.sin6_addr), 16)
            + std::string(reinterpret_cast<const char *>(&a.sin6_port), 2);
    }
    const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
    return std::string(reinterpret_cast<const char *>(&a.sin_addr), 4)
        + std::string(reinterpret_cast<const char *>(&a.sin_port), 2);
}

// splitmix64: the same sequence for a seed on every platform and library.
struct Rng {
    uint64_t state;
    // The top 53 bits scaled by 2^-53, which fills a double's precision and gives 0 up to but not
    // including 1.
    double uniform()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return double((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    }
};

struct AtomicCounters {
    std::atomic<uint64_t> inPackets {0}, inBytes {0}, forwardedPackets {0}, forwardedBytes {0},
        droppedLoss {0}, droppedQueue {0}, droppedOutage {0}, droppedSend {0};
    Counters load() const
    {
        const auto r = std::memory_order_relaxed;
        return {inPackets.load(r), inBytes.load(r), forwardedPackets.load(r), forwardedBytes.load(r),
            droppedLoss.load(r), droppedQueue.load(r), droppedOutage.load(r), droppedSend.load(r)};
    }
};

// Relaxed order is enough: the counters are plain tallies, and no other data is published through
// them.
void bump(std::atomic<uint64_t> &c, uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }

struct Client {
    Address address;
    int fd = -1; // connected to the upstream server
};

// Owns a copy of the payload, since the receive buffers are reused by the next batch. The client
// is borrowed from the clients map.
struct Packet {
    int64_t sendAt;
    Client *client;
    std::vector<char> data;
};

// An outage in now() time, from inclusive and to exclusive; dirs is indexed by Direction.
struct Window {
    bool dirs[2];
    int64_t from, to;
};

// One direction's state, touched by the packet thread only.
struct Line {
    Impairment impairment;
    // Separate generators, so that turning jitter on or off does not change which packets are
    // lost.
    Rng lossRng, jitterRng;
    // When the capped link will have sent all it has accepted; a time in the past means it is
    // idle.
    int64_t linkFreeAt = 0;
    int64_t lastSendAt = 0;
    std::deque<Packet> held; // sendAt never decreases
};

// The whole text must be the number: "12x" and an empty text fail and leave *out as it was. Both
// bounds are inclusive.
template <typename T>
bool parseNumber(std::string_view text, T min, T max, T *out)
{
    T v {};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

bool validAddress(std::string_view text)
{
    Address unused;
    return parseAddress(text, &unused);
}

bool applySetting(Impairment &up, Impairment &down, std::string_view key, std::string_view value,
    std::string *error)
{
    bool toUp = true, toDown = true;
    std::string_view name = key;
    if (name.starts_with("up-")) {
        toDown = false;
        name.remove_prefix(3);
    } else if (name.starts_with("down-")) {
        toUp = false;
        name.remove_prefix(5);
    }
    const auto fail = [&](const char *why) {
        if (error)
            *error = std::string(key) + ": " + why;
        return false;
    };
    // Works on copies and writes back at the end only the directions that the prefix chose, so a
    // failure on the way changes neither.
    Impairment u = up, d = down;
    if (name == "loss") {
        double v;
        if (!parseNumber(value, 0.0, 100.0, &v))
            return fail("a percentage from 0 to 100 expected");
        u.lossPercent = d.lossPercent = v;
    } else {
        // The four whole-number settings differ only in the member they set and in their upper
        // bound, so a member pointer lets them share one parse.
        int Impairment::*field = nullptr;
        int max = 600'000;
        if (name == "delay")
            field = &Impairment::delayMs;
        else if (name == "jitter")
            field = &Impairment::jitterMs;
        else if (name == "rate-kbps")
            field = &Impairment::rateKbps, max = 100'000'000;
        else if (name == "queue-ms")
            field = &Impairment::queueMs;
        else
            return fail("unknown setting");
        int v;
        if (!parseNumber(value, 0, max, &v))
            return fail(("a whole number from 0 to " + std::to_string(max) + " expected").c_str());
        u.*field = d.*field = v;
    }
    if (toUp)
        up = u;
    if (toDown)
        down = d;
    return true;
}

std::string toJson(const Stats &s)
{
    const auto one = [](const Counters &c) {
        // Eight counters of at most 20 digits plus about 130 characters of labels stay under 300,
        // so nothing is cut off.
        char buf[400];
        std::snprintf(buf, sizeof buf,
            "{\"inPackets\":%llu,\"inBytes\":%llu,\"forwardedPackets\":%llu,\"forwardedBytes\":%llu,"
            "\"droppedLoss\":%llu,\"droppedQueue\":%llu,\"droppedOutage\":%llu,\"droppedSend\":%llu}",
            (unsigned long long)c.inPackets, (unsigned long long)c.inBytes, (unsigned long long)c.forwardedPackets,
            (unsigned long long)c.forwardedBytes, (unsigned long long)c.droppedLoss,
            (unsigned long long)c.droppedQueue, (unsigned long long)c.droppedOutage,
            (unsigned long long)c.droppedSend);
        return std::string(buf);
    };
    return "{\"up\":" + one(s.up) + ",\"down\":" + one(s.down) + ",\"clients\":" + std::to_string(s.clients) + "}";
}

struct Relay::Impl {
    Config config;
    Address upstream;
    int listenFd = -1;
    int wakeFd = -1;
    uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping {false};

    // Shared with the caller's thread; the packet thread copies them when dirty.
    mutable std::mutex mutex;
    Impairment shared[2];
    std::vector<Window> sharedWindows;
    // Starts out true so that the packet thread takes over the initial settings and outages before
    // it admits its first packet.
    std::atomic<bool> dirty {true};

    AtomicCounters counters[2];
    std::atomic<uint64_t> clientCount {0};

    // The packet thread's own.
    Line lines[2];
    std::vector<Window> windows;
    // Keyed by addressKey(). Entries stay until stop(), and unique_ptr keeps each Client at a
    // fixed address, which the raw pointers in clientList and in held packets rely on.
    std::map<std::string, std::unique_ptr<Client>> clients;
    std::vector<pollfd> fds; // wake, listen, then one per client in order of clientList
    std::vector<Client *> clientList;
    // One slot of maxDatagram bytes per message of a batch, 2 MiB in all.
    std::vector<char> buffers = std::vector<char>(batchSize * maxDatagram);
    mmsghdr msgs[batchSize] {};
    iovec iovs[batchSize] {};
    sockaddr_storage sources[batchSize] {};

    void run();
    void refresh();
    void receive(int fd, Client *from, int64_t t);
    Client *clientFor(const sockaddr_storage &source, socklen_t len);
    void admit(Direction dir, Client *client, const char *data, size_t size, int64_t t);
    void flush(int64_t t);
};

Relay::Relay(Config config) : d(std::make_unique<Impl>())
{
    d->config = std::move(config);
    d->shared[Up] = d->config.up;
    d->shared[Down] = d->config.down;
}

Relay::~Relay()
{
    stop();
}

// Sets up the sockets, outage times and seeds before the thread exists, so none of that needs the
// lock.
bool Relay::start(std::string *error)
{
    // Callers build the message first, so strerror() reads errno before close() can change it.
    const auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        if (d->listenFd >= 0)
            ::close(d->listenFd);
        d->listenFd = -1;
        return false;
    };
    Address listen;
    if (!parseAddress(d->config.listen, &listen))
        return fail("bad listen address " + d->config.listen);
    if (!parseAddress(d->config.upstream, &d->upstream))
        return fail("bad upstream address " + d->config.upstream);
    d->listenFd = ::socket(listen.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (d->listenFd < 0 || ::bind(d->listenFd, listen.sa(), listen.len) != 0)
        return fail("cannot listen on " + d->config.listen + ": " + std::strerror(errno));
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
    ::setsockopt(d->listenFd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
    // Asks the kernel for the bound address, since a configured port 0 is replaced by one it
    // picked.
    sockaddr_storage bound {};
    socklen_t len = sizeof bound;
    ::getsockname(d->listenFd, reinterpret_cast<sockaddr *>(&bound), &len);
    d->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                                : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    // Lets stop() interrupt a ppoll() that may otherwise sleep without limit.
    d->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    const int64_t t = now();
    for (const Outage &o : d->config.outages)
        d->sharedWindows.push_back({{true, true}, t + o.atMs * msNs, t + (int64_t(o.atMs) + o.durationMs) * msNs});
    // Four neighbouring start states per seed, one for each generator: seed 1 gives 4 and 5 for
    // up, 6 and 7 for down, and seed 2 goes on from 8.
    for (int dir : {Up, Down}) {
        d->lines[dir].lossRng.state = d->config.seed * 4 + dir * 2;
        d->lines[dir].jitterRng.state = d->config.seed * 4 + dir * 2 + 1;
    }
    d->fds = {{d->wakeFd, POLLIN, 0}, {d->listenFd, POLLIN, 0}};
    d->thread = std::thread([this] { d->run(); });
    return true;
}

// May be called twice or without a start: the second time there is no thread to join and nothing
// left to close. Held packets are not sent.
void Relay::stop()
{
    if (d->thread.joinable()) {
        // The flag is set before the wake-up, so the loop sees it when ppoll() returns. The
        // eventfd stays readable, so a write just before the ppoll() call is not missed.
        d->stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(d->wakeFd, &one, sizeof one);
        d->thread.join();
    }
    // Done after the join, as the packet thread uses these without a lock.
    for (auto &[key, client] : d->clients)
        ::close(client->fd);
    d->clients.clear();
    d->clientList.clear();
    for (int *fd : {&d->listenFd, &d->wakeFd})
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
}

uint16_t Relay::port() const
{
    return d->port;
}

// Takes no lock. While packets flow the values are read one after another, so they may be a few
// packets apart.
Stats Relay::stats() const
{
    return {d->counters[Up].load(), d->counters[Down].load(), d->clientCount.load()};
}

// The value last set, which the packet thread may not have copied yet.
Impairment Relay::impairment(Direction direction) const
{
    std::lock_guard lock(d->mutex);
    return d->shared[direction];
}

// Does not wake the packet thread: it looks at dirty after ppoll() and before it reads any packet,
// which is soon enough. Packets already held keep their send time.
bool Relay::set(std::string_view key, std::string_view value, std::string *error)
{
    std::lock_guard lock(d->mutex);
    if (!applySetting(d->shared[Up], d->shared[Down], key, value, error))
        return false;
    d->dirty = true;
    return true;
}

void Relay::addOutage(bool up, bool down, std::chrono::milliseconds fromNow, std::chrono::milliseconds duration)
{
    const int64_t from = now() + fromNow.count() * msNs;
    std::lock_guard lock(d->mutex);
    d->sharedWindows.push_back({{up, down}, from, from + duration.count() * msNs});
    d->dirty = true;
}

// Clears dirty while still holding the mutex, so a change made during the copy waits for the lock
// and raises the flag again instead of being lost.
void Relay::Impl::refresh()
{
    std::lock_guard lock(mutex);
    const int64_t t = now();
    // Outages that are over go, so that admit() does not walk a growing list.
    std::erase_if(sharedWindows, [t](const Window &w) { return w.to <= t; });
    windows = sharedWindows;
    lines[Up].impairment = shared[Up];
    lines[Down].impairment = shared[Down];
    dirty = false;
}

void Relay::Impl::run()
{
    // The default 50 µs of timer slack is harmless, but nothing is gained by it either.
    prctl(PR_SET_TIMERSLACK, 1UL);
    while (!stopping) {
        flush(now());
        // The earlier of the two lines' first packets; looking at the front is enough because each
        // queue is in order of sendAt. -1 means that nothing is held and ppoll() may wait forever.
        int64_t deadline = -1;
        for (const Line &line : lines)
            if (!line.held.empty() && (deadline < 0 || line.held.front().sendAt < deadline))
                deadline = line.held.front().sendAt;
        timespec timeout {};
        if (deadline >= 0) {
            // Zero if the packet fell due since flush(). ppoll() takes nanoseconds, where poll()
            // would round the delay to whole milliseconds.
            const int64_t wait = std::max<int64_t>(0, deadline - now());
            timeout = {time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
        }
        const int ready = ::ppoll(fds.data(), fds.size(), deadline >= 0 ? &timeout : nullptr, nullptr);
        // A timeout means that a packet is due, which flush() handles at the top of the loop.
        if (ready <= 0)
            continue;
        if (dirty)
            refresh();
        // One arrival time for all that this round reads, taken after the wait so that delays
        // count from now.
        const int64_t t = now();
        if (fds[0].revents) {
            uint64_t value;
            // Resets the eventfd, which would otherwise keep ppoll() from sleeping.
            [[maybe_unused]] const ssize_t n = ::read(wakeFd, &value, sizeof value);
        }
        // Clients found by this round join the poll set only after it.
        const size_t polled = fds.size();
        if (fds[1].revents)
            receive(listenFd, nullptr, t);
        // Goes by index because clientFor() may have grown fds and moved it. The first two entries
        // are not clients, hence i - 2.
        for (size_t i = 2; i < polled; ++i)
            if (fds[i].revents)
                receive(fds[i].fd, clientList[i - 2], t);
    }
}

// Reads one batch from a socket. A null from means the listening socket, whose packets go up and
// need their sender looked up; otherwise the socket belongs to that client and its packets go
// down.
void Relay::Impl::receive(int fd, Client *from, int64_t t)
{
    for (int i = 0; i < batchSize; ++i) {
        iovs[i] = {buffers.data() + i * maxDatagram, maxDatagram};
        // Reset for each call, because the kernel overwrites the headers, the address length among
        // them.
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (!from) {
            msgs[i].msg_hdr.msg_name = &sources[i];
            msgs[i].msg_hdr.msg_namelen = sizeof sources[i];
        }
    }
    // Errors (ECONNREFUSED after an ICMP from a closed upstream port) only consume themselves.
    const int n = ::recvmmsg(fd, msgs, batchSize, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
        const char *data = buffers.data() + i * maxDatagram;
        const size_t size = msgs[i].msg_len;
        if (from) {
            admit(Down, from, data, size, t);
        } else if (Client *client = clientFor(sources[i], msgs[i].msg_hdr.msg_namelen)) {
            admit(Up, client, data, size, t);
        } else {
            // No upstream socket could be made for a new client, so the packet is counted here as
            // it never reaches admit().
            bump(counters[Up].inPackets);
            bump(counters[Up].inBytes, size);
            bump(counters[Up].droppedSend);
        }
    }
}

// Finds the sender's client or creates it on its first packet; null if the socket cannot be opened
// or connected, in which case the next packet tries again.
Client *Relay::Impl::clientFor(const sockaddr_storage &source, socklen_t len)
{
    std::string key = addressKey(source);
    if (auto it = clients.find(key); it != clients.end())
        return it->second.get();
    // A socket per client gives each its own source port, so the server can tell them apart. Being
    // connected, it takes datagrams from the upstream address only.
    const int fd = ::socket(upstream.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (::connect(fd, upstream.sa(), upstream.len) != 0) {
        ::close(fd);
        return nullptr;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
    auto client = std::make_unique<Client>();
    std::memcpy(&client->address.ss, &source, len);
    client->address.len = len;
    client->fd = fd;
    Client *raw = client.get();
    clients.emplace(std::move(key), std::move(client));
    // Appended to both lists together, which keeps fds[i + 2] and clientList[i] on the same
    // client.
    clientList.push_back(raw);
    fds.push_back({fd, POLLIN, 0});
    clientCount = clients.size();
    return raw;
}

// Decides a packet's fate on arrival, in the order outage, loss, queue, so each dropped packet is
// counted under one cause. A packet dropped by an outage or loss takes no time on the capped link.
void Relay::Impl::admit(Direction dir, Client *client, const char *data, size_t size, int64_t t)
{
    Line &line = lines[dir];
    AtomicCounters &c = counters[dir];
    const Impairment &imp = line.impairment;
    bump(c.inPackets);
    bump(c.inBytes, size);
    for (const Window &w : windows)
        if (w.dirs[dir] && t >= w.from && t < w.to)
            return bump(c.droppedOutage);
    // At 100 percent every packet goes, since uniform() stays below 1. At 0 no number is drawn.
    if (imp.lossPercent > 0 && line.lossRng.uniform() * 100 < imp.lossPercent)
        return bump(c.droppedLoss);
    if (line.held.size() >= maxHeld)
        return bump(c.droppedQueue);

    int64_t leaves = t;
    if (imp.rateKbps > 0) {
        // A bottleneck link: the packet waits for those before it, then takes its own time to send.
        // An empty queue takes any packet, however long it is to send.
        const int64_t sendTime = int64_t(size) * 8 * 1'000'000 / imp.rateKbps;
        const int64_t backlog = std::max<int64_t>(0, line.linkFreeAt - t);
        // For example, 1200 bytes at 1000 kbit/s take 9.6 ms. With queueMs at 200, a burst on an
        // idle link gets 20 packets in (192 ms); the 21st would make 201.6 ms and is dropped.
        if (backlog > 0 && backlog + sendTime > imp.queueMs * msNs)
            return bump(c.droppedQueue);
        line.linkFreeAt = std::max(t, line.linkFreeAt) + sendTime;
        leaves = line.linkFreeAt;
    }
    int64_t offset = imp.delayMs * msNs;
    // From -jitterMs to just under +jitterMs: a delay of 20 with jitter 5 gives 15 to 25 ms.
    if (imp.jitterMs > 0)
        offset += int64_t((line.jitterRng.uniform() * 2 - 1) * imp.jitterMs * msNs);
    // Jitter larger than the delay cannot send a packet before it left the link. The second bound
    // keeps the order: after the delay is cut from 100 to 0 ms, new packets still wait for those
    // already held.
    const int64_t sendAt = std::max(leaves + std::max<int64_t>(0, offset), line.lastSendAt);
    line.lastSendAt = sendAt;
    line.held.push_back({sendAt, client, std::vector<char>(data, data + size)});
}

// Sends all that is due by t, in order. A packet the kernel does not take is counted and given up,
// not retried, so it cannot hold back those behind it.
void Relay::Impl::flush(int64_t t)
{
    for (int dir : {Up, Down}) {
        auto &held = lines[dir].held;
        AtomicCounters &c = counters[dir];
        while (!held.empty() && held.front().sendAt <= t) {
            const Packet &p = held.front();
            // Up goes out on the client's own connected socket. Down goes out on the listening
            // socket, so the client sees replies come from the address it sent to.
            const ssize_t sent = dir == Up
                ? ::send(p.client->fd, p.data.data(), p.data.size(), MSG_DONTWAIT)
                : ::sendto(listenFd, p.data.data(), p.data.size(), MSG_DONTWAIT, p.client->address.sa(),
                      p.client->address.len);
            if (sent == ssize_t(p.data.size())) {
                bump(c.forwardedPackets);
                bump(c.forwardedBytes, p.data.size());
            } else {
                bump(c.droppedSend);
            }
            // Comes last, since p refers to the packet being removed.
            held.pop_front();
        }
    }
}

} // namespace netsim
