// Reads what the X server really shows, from outside the viewer's process.
//
//   screen_probe stamps X Y W H FRAME_HEIGHT SECONDS
//     Polls the screen rectangle (X, Y, W, H), where a picture of FRAME_HEIGHT source rows is
//     shown, about every millisecond through MIT-SHM, and reads the dev host's capture-time
//     stamp (tools/devhost/desktop.h) from it. Prints "SEEN_US STAMP_US" (CLOCK_MONOTONIC, in
//     microseconds, the stamp modulo 2^40) each time a new valid stamp appears. Ends after
//     SECONDS or when its standard input closes; a "pause" line on standard input stops the
//     reads until a "resume" line.
//   screen_probe painted SECONDS
//     Waits until a top-level window (at least 200x200) is mapped and shows light pixels on its
//     centre column (the sign-in card); prints "MAPPED_US PAINTED_US". Run it while no other
//     such window is on the display.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

constexpr int stampBits = 48;

unsigned long long nowUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000ull + (unsigned long long)t.tv_nsec / 1000ull;
}

void sleepUs(long us)
{
    timespec t{0, us * 1000};
    nanosleep(&t, nullptr);
}

bool stdinClosed()
{
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char buf[64];
    return read(0, buf, sizeof buf) <= 0;
}

// Standard input also carries "pause" and "resume" lines: each read of the screen costs the X
// server about 30 µs, 3 % of a core at 1000 reads a second, which a CPU measurement of the
// viewer must not count.
bool g_paused = false;

bool controlClosed()
{
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf - 1);
    if (n <= 0)
        return true;
    buf[n] = 0;
    const char *pause = std::strstr(buf, "pause"), *resume = std::strstr(buf, "resume");
    if (pause || resume)
        g_paused = pause && (!resume || pause > resume);
    return false;
}

int luminance(XImage *image, int x, int y)
{
    const unsigned long px = XGetPixel(image, x, y);
    const int r = int((px >> 16) & 0xff), g = int((px >> 8) & 0xff), b = int(px & 0xff);
    return (r * 3 + g * 6 + b) / 10;
}

int stamps(Display *dpy, int x, int y, int w, int h, int frameHeight, double seconds)
{
    const int screen = DefaultScreen(dpy);
    const double scale = double(h) / double(frameHeight);
    const double block = double(frameHeight / 45 > 8 ? frameHeight / 45 : 8) * scale;
    const int stripW = int(block * (stampBits + 2)) + 1 < w ? int(block * (stampBits + 2)) + 1 : w;
    const int stripH = int(block) + 1 < h ? int(block) + 1 : h;
    XShmSegmentInfo shm{};
    XImage *image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap,
        nullptr, &shm, unsigned(stripW), unsigned(stripH));
    shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height), IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char *>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(dpy, &shm);
    XSync(dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);

    const unsigned long long end = nowUs() + (unsigned long long)(seconds * 1e6);
    unsigned long long last = ~0ull;
    const int cy = int(block / 2);
    while (nowUs() < end && !controlClosed()) {
        if (g_paused) {
            sleepUs(5000);
            continue;
        }
        XShmGetImage(dpy, RootWindow(dpy, screen), image, x, y, AllPlanes);
        const unsigned long long seen = nowUs();
        auto bit = [&](int index) { return luminance(image, int(block * (index + 0.5)), cy) >= 128; };
        if (bit(0) && !bit(stampBits + 1)) {
            unsigned long long word = 0;
            for (int i = 0; i < stampBits; ++i)
                word = (word << 1) | (bit(1 + i) ? 1u : 0u);
            const unsigned long long value = word >> 8;
            unsigned check = 0;
            for (int i = 0; i < 5; ++i)
                check ^= unsigned(value >> (8 * i)) & 0xffu;
            if (check == (word & 0xffu) && value != last) {
                last = value;
                std::printf("%llu %llu\n", seen, value);
                std::fflush(stdout);
            }
        }
        sleepUs(1000);
    }
    XShmDetach(dpy, &shm);
    shmdt(shm.shmaddr);
    return 0;
}

Window findShown(Display *dpy, Window root)
{
    Window parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.width >= 200 && a.height >= 200)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

int painted(Display *dpy, double seconds)
{
    const unsigned long long end = nowUs() + (unsigned long long)(seconds * 1e6);
    Window window = 0;
    unsigned long long mapped = 0;
    while (nowUs() < end) {
        if (!window) {
            window = findShown(dpy, DefaultRootWindow(dpy));
            if (window)
                mapped = nowUs();
        }
        if (window) {
            XWindowAttributes a{};
            XGetWindowAttributes(dpy, window, &a);
            // The card's title sits above the centre; any light pixel on the centre column
            // means the sign-in card has been painted.
            XImage *column = XGetImage(dpy, window, a.width / 2, 0, 1, unsigned(a.height), AllPlanes, ZPixmap);
            bool light = false;
            for (int yy = 0; column && yy < a.height && !light; ++yy)
                light = luminance(column, 0, yy) > 160;
            if (column)
                XDestroyImage(column);
            if (light) {
                std::printf("%llu %llu\n", mapped, nowUs());
                return 0;
            }
        }
        sleepUs(1000);
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "screen_probe: cannot open the display\n");
        return 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stamps" && argc == 8)
        return stamps(dpy, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
            std::atoi(argv[6]), std::atof(argv[7]));
    if (mode == "painted" && argc == 3)
        return painted(dpy, std::atof(argv[2]));
    std::fprintf(stderr, "usage: screen_probe stamps X Y W H FRAME_HEIGHT SECONDS | painted SECONDS\n");
    return 2;
}
