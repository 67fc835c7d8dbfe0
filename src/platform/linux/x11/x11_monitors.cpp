/*
 * Answers the pointer position and the monitor rectangles over one X connection, which is opened
 * on the first call and closed by the destructor. Both public methods hold lock_ for their whole
 * run, so one caller at a time uses the shared Display, including the lazy open in display().
 */
#include "platform/linux/x11/x11_monitors.h"

#include "platform/linux/x11/error_trap.h"

#include <X11/extensions/Xrandr.h>

namespace quillora::platform::x11 {

X11Monitors::X11Monitors(std::string display_name) : display_name_(std::move(display_name)) {}

X11Monitors::~X11Monitors() {
    if (display_) XCloseDisplay(display_);
}

Display* X11Monitors::display() {
    // A failed open leaves display_ null, so each later call tries to open it again.
    if (!display_) display_ = open_display(display_name_.c_str());
    return display_;
}

std::optional<Point> X11Monitors::pointer_position() {
    std::lock_guard lock(lock_);
    Display* dpy = display();
    if (!dpy) return std::nullopt;
    Window root = None, child = None;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // False: the pointer is on another X screen, where our coordinates mean
    // nothing.
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
        return std::nullopt;
    return Point{root_x, root_y};
}

std::vector<MonitorRect> X11Monitors::monitors() {
    std::lock_guard lock(lock_);
    Display* dpy = display();
    if (!dpy) return {};

    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // XRRGetMonitors exists only from RandR 1.5 on: a server answering 1.4 takes the fallback
    // below, while 1.5 or 2.0 takes the monitor list.
    const bool has_monitors = XRRQueryExtension(dpy, &event_base, &error_base) &&
                              XRRQueryVersion(dpy, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    if (!has_monitors) {
        // Without RandR monitors the whole X screen is the one monitor.
        const int screen = DefaultScreen(dpy);
        return {MonitorRect{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)}};
    }

    std::vector<MonitorRect> out;
    ErrorTrap trap(dpy);
    int count = 0;
    // True asks for the active monitors only; a null info leaves out empty.
    XRRMonitorInfo* info = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    if (info) {
        for (int i = 0; i < count; ++i) out.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
        XRRFreeMonitors(info);
    }
    // An X error trapped during the request throws away whatever was collected, so the caller gets
    // the documented empty list rather than a partial one.
    if (trap.failed()) return {};
    return out;
}

}  // namespace quillora::platform::x11
