#include "platform/linux/x11/error_trap.h"

namespace quillora::platform::x11 {

namespace {

// One trap at a time: the handler is process-wide.
std::mutex trap_lock;
Display* trapped_display = nullptr;
XErrorHandler forward_to = nullptr;
bool trapped_error = false;

int trap_handler(Display* display, XErrorEvent* event) {
    if (display == trapped_display) {
        trapped_error = true;
        return 0;
    }
    return forward_to ? forward_to(display, event) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : lock_(trap_lock), display_(display) {
    // Errors of requests made before the trap belong to nobody here.
    XSync(display_, False);
    trapped_display = display_;
    trapped_error = false;
    previous_ = XSetErrorHandler(trap_handler);
    forward_to = previous_;
}

ErrorTrap::~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
    trapped_display = nullptr;
    forward_to = nullptr;
}

bool ErrorTrap::failed() {
    XSync(display_, False);
    return trapped_error;
}

Display* open_display(const char* name) { return XOpenDisplay(name && *name ? name : nullptr); }

}  // namespace quillora::platform::x11
