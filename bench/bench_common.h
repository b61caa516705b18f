#pragma once

// Process-wide figures that the benchmark programs share.

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kestrove::bench {

// User plus system CPU time of this process so far, in seconds.
inline double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The largest resident set this process had so far, in KiB.
inline long maxRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The peers a bench starts meet in the network namespace of scripts/in-netns.sh, never on the
// machine's own interfaces: started outside it, the bench runs itself again through that script.
inline void runInTestNetwork(char **argv)
{
    if (std::getenv("KESTROVE_NETNS_ADDRESS"))
        return;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("/proc/self/exe");
        std::exit(1);
    }
    self[n] = 0;
    std::vector<char *> args{const_cast<char *>("bash"), const_cast<char *>(KESTROVE_SOURCE_DIR "/scripts/in-netns.sh"),
        self};
    for (char **a = argv + 1; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    execvp("bash", args.data());
    std::perror("bash scripts/in-netns.sh");
    std::exit(1);
}

} // namespace kestrove::bench
