// netsim: a UDP relay between clients and one upstream server that impairs what crosses it
// (loss, delay with jitter, a rate cap with a bounded queue, outages), each direction on its own.
// The packets move on a thread of their own so that their timing never waits on the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace netsim {

// Up: from a client to the upstream server; down: the replies.
enum Direction { Up = 0, Down = 1 };

struct Impairment {
    double lossPercent = 0;
    int delayMs = 0;
    int jitterMs = 0; // uniform within ±jitterMs around delayMs; order is kept regardless
    int rateKbps = 0; // payload bits; 0 for no cap
    int queueMs = 200; // what may wait for the capped link, in time to send it
};

struct Outage {
    int atMs = 0; // from the relay's start
    int durationMs = 0;
};

// "host:port" or "[v6]:port", the host as a numeric address.
bool validAddress(std::string_view text);

struct Config {
    std::string listen = "127.0.0.1:0";
    std::string upstream;
    Impairment up, down;
    uint64_t seed = 1;
    std::vector<Outage> outages; // both directions
};

// Sets "loss", "delay", "jitter", "rate-kbps" or "queue-ms" of both directions, or of one with
// an "up-"/"down-" prefix. Leaves both untouched and says why when the key or value is bad.
bool applySetting(Impairment &up, Impairment &down, std::string_view key, std::string_view value,
    std::string *error);

struct Counters {
    uint64_t inPackets = 0;
    uint64_t inBytes = 0;
    uint64_t forwardedPackets = 0;
    uint64_t forwardedBytes = 0;
    uint64_t droppedLoss = 0;
    uint64_t droppedQueue = 0;
    uint64_t droppedOutage = 0;
    uint64_t droppedSend = 0; // the kernel refused to send it
};

struct Stats {
    Counters up, down;
    uint64_t clients = 0;
};

// One line, no newline.
std::string toJson(const Stats &stats);

class Relay {
public:
    explicit Relay(Config config);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // Binds the listening socket and starts forwarding; outages count from here.
    bool start(std::string *error);
    void stop();
    uint16_t port() const;

    Stats stats() const;
    Impairment impairment(Direction direction) const;
    // Applies to packets that arrive from now on.
    bool set(std::string_view key, std::string_view value, std::string *error);
    void addOutage(bool up, bool down, std::chrono::milliseconds fromNow, std::chrono::milliseconds duration);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace netsim
