/*
 * Finds the foreground window and names its class and executable. Under one lock, the X connection
 * is opened on first use and kept for later calls. Inside a single ErrorTrap, the code reads
 * _NET_ACTIVE_WINDOW from the root window; when that is missing or None, it walks the input focus
 * up to an application or top-level window. The chosen window's WM_CLASS class becomes the
 * description, and its _NET_WM_PID is resolved through /proc to an executable path. An X error
 * anywhere in the lookup turns the whole answer into nullopt.
 */
#include "platform/linux/x11/x11_foreground.h"

#include "platform/linux/x11/error_trap.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <climits>
#include <unistd.h>

namespace quillora::platform::x11 {

namespace {

// The first 32-bit item of a window's property, when it has one of `type`.
std::optional<unsigned long> read_card32(Display* dpy, Window w, Atom property, Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    // A length of 1 asks for one 32-bit unit, and passing `type` as the required type makes a
    // property of any other type come back without data, so the result is nullopt.
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual_type, &format, &count, &after, &data) ==
            Success &&
        actual_type == type && format == 32 && count == 1 && data) {
        out = reinterpret_cast<unsigned long*>(data)[0];  // Xlib hands 32-bit items as long
    }
    if (data) XFree(data);
    return out;
}

std::optional<std::string> read_class(Display* dpy, Window w) {
    XClassHint hint{nullptr, nullptr};
    if (!XGetClassHint(dpy, w, &hint)) return std::nullopt;
    std::optional<std::string> out;
    if (hint.res_class) out = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

std::optional<std::filesystem::path> executable_of(unsigned long pid) {
    // Zero and values above INT_MAX cannot be a Linux pid_t, so no /proc path is built for them.
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(PATH_MAX, '\0');
    // readlink does not add a terminating NUL, so the returned length alone sets the string's
    // size.
    const ssize_t n = readlink(link.c_str(), target.data(), target.size());
    // A result that fills the whole buffer may have been cut short, so it is rejected rather than
    // trusted.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // A replaced executable (after an upgrade) still names the program.
    constexpr std::string_view deleted = " (deleted)";
    // The size test keeps a target that is exactly " (deleted)", so it is never shortened to an
    // empty path.
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return std::filesystem::path(target);
}

// The window that has the keyboard focus, walked up towards the root: the
// first window on the way that describes an application, else the top-level
// window (the root's child).
std::optional<Window> focused_toplevel(Display* dpy, Window root, Atom net_wm_pid) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // PointerRoot and the root window mean no single window holds the focus, so there is nothing
    // to walk up from.
    if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;

    Window w = focus;
    while (true) {
        XClassHint hint{nullptr, nullptr};
        const bool has_class = XGetClassHint(dpy, w, &hint);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        // A WM_CLASS hint or a _NET_WM_PID property marks the first window that names an
        // application; the hint strings are freed either way.
        if (has_class || read_card32(dpy, w, net_wm_pid, XA_CARDINAL)) return w;

        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, w, &root_return, &parent, &children, &n)) return std::nullopt;
        if (children) XFree(children);
        // A parent equal to the root means `w` is the top-level window, so the walk stops there.
        if (parent == None || parent == root_return) return w;
        w = parent;
    }
}

}  // namespace

X11Foreground::X11Foreground(std::string display_name) : display_name_(std::move(display_name)) {}

X11Foreground::~X11Foreground() {
    if (display_) XCloseDisplay(display_);
}

std::optional<ForegroundWindow> X11Foreground::foreground_window() {
    std::lock_guard lock(lock_);
    // A failed open leaves display_ null, so the next call tries to open the display again.
    if (!display_) display_ = open_display(display_name_.c_str());
    if (!display_) return std::nullopt;
    Display* dpy = display_;

    // The trap is set before any request, because the windows read below can vanish between
    // requests.
    ErrorTrap trap(dpy);
    const Window root = DefaultRootWindow(dpy);
    const Atom net_active_window = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    const Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);

    std::optional<Window> window;
    // An active window of None means the window manager has no active window, so the focus walk
    // decides instead.
    if (auto active = read_card32(dpy, root, net_active_window, XA_WINDOW); active && *active != None) {
        window = static_cast<Window>(*active);
    } else {
        window = focused_toplevel(dpy, root, net_wm_pid);
    }
    if (!window) return std::nullopt;

    ForegroundWindow out;
    out.description = read_class(dpy, *window).value_or("");
    if (auto pid = read_card32(dpy, *window, net_wm_pid, XA_CARDINAL)) out.executable = executable_of(*pid);
    // The window went away while we looked at it.
    if (trap.failed()) return std::nullopt;
    return out;
}

}  // namespace quillora::platform::x11
