// A pointer device for tests in a compositor that has none (headless sway): a virtual pointer
// of wlroots' protocol, driven by lines on standard input, each answered "ok" once the
// compositor has handled it:
//   move X Y W H     the pointer to X of W and Y of H across the output layout
//   press | release  the left button
// It prints "ready" once the device exists and removes it at the end of input. Exit status 1
// when there is no display or it has no virtual pointers, 2 on a line it does not know.

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
// The interface tables, compiled here as C++ (the project builds no C): the header's
// declarations give them C linkage; g++ ignores their visibility attribute, which only
// matters in a library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#include "wlr-virtual-pointer-unstable-v1-protocol.c"
#pragma GCC diagnostic pop

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

wl_seat *seat = nullptr;
zwlr_virtual_pointer_manager_v1 *manager = nullptr;

void global(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
{
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 && !manager)
        manager = static_cast<zwlr_virtual_pointer_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}

void globalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener{global, globalRemove};

uint32_t nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

} // namespace

int main()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "virtual-pointer: no Wayland display\n");
        return 1;
    }
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!manager || !seat) {
        std::fprintf(stderr, "virtual-pointer: the compositor offers no virtual pointers\n");
        wl_display_disconnect(display);
        return 1;
    }
    zwlr_virtual_pointer_v1 *pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    wl_display_roundtrip(display);
    std::printf("ready\n");
    std::fflush(stdout);

    int status = 0;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        const std::string line(buffer);
        unsigned x = 0, y = 0, w = 0, h = 0;
        if (std::sscanf(buffer, "move %u %u %u %u", &x, &y, &w, &h) == 4 && w > 0 && h > 0) {
            zwlr_virtual_pointer_v1_motion_absolute(pointer, nowMs(), x, y, w, h);
        } else if (line == "press\n" || line == "release\n") {
            zwlr_virtual_pointer_v1_button(pointer, nowMs(), BTN_LEFT,
                                           line == "press\n" ? WL_POINTER_BUTTON_STATE_PRESSED
                                                             : WL_POINTER_BUTTON_STATE_RELEASED);
        } else {
            std::fprintf(stderr, "virtual-pointer: unknown command: %s", buffer);
            status = 2;
            break;
        }
        zwlr_virtual_pointer_v1_frame(pointer);
        if (wl_display_roundtrip(display) < 0) {
            status = 1;
            break;
        }
        std::printf("ok\n");
        std::fflush(stdout);
    }

    zwlr_virtual_pointer_v1_destroy(pointer);
    zwlr_virtual_pointer_manager_v1_destroy(manager);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return status;
}
