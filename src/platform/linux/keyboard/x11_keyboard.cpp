// The keyboard watch on X11: XInput2 raw key events selected on the root
// window of a connection of our own. Raw events are copies sent to whoever
// asked for them, so nothing is grabbed and the focused client gets every key
// as usual; since XInput 2.1 they arrive even while another client holds a
// grab. libX11 1.8 and later is thread-safe without an explicit XInitThreads,
// so this connection may live on its own thread beside the shell's.

#include "platform/keyboard.h"
#include "platform/linux/x11/keycodes.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace quillora::platform {
namespace {

Key key_of(int keycode) {
    using namespace x11;
    switch (keycode) {
        case keycode_right_ctrl: return Key::right_ctrl;
        case keycode_right_alt: return Key::right_alt;
        case keycode_right_super: return Key::right_super;
        default: return Key::other;
    }
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A pipe whose read end becomes readable when a stop is requested, so the
// wait on the X socket can be interrupted.
class WakePipe {
public:
    WakePipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    }
    ~WakePipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    void wake() const {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);  // full pipe: already woken
    }

private:
    int fds_[2];
};

// Hands every pending raw key event to `on_event`.
void drain_events(Display* display, int xi_opcode, const KeyHandler& on_event) {
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode) continue;
        if (!XGetEventData(display, cookie)) continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            on_event(KeyEvent{key_of(raw->detail), cookie->evtype == XI_RawKeyPress});
        }
        XFreeEventData(display, cookie);
    }
}

}  // namespace

bool watch_keyboard(const KeyHandler& on_event, std::stop_token stop) {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return false;

    int xi_opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &xi_opcode, &first_event, &first_error))
        return false;
    // Announcing 2.2 tells the server we want raw events regardless of grabs.
    int major = 2, minor = 2;
    if (XIQueryVersion(display.get(), &major, &minor) != Success) return false;

    // Master devices only: each slave's events reach us once, through its
    // master, whichever keyboard (or XTest) produced them.
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
    if (XISelectEvents(display.get(), DefaultRootWindow(display.get()), &mask, 1) != Success) return false;
    XSync(display.get(), False);

    WakePipe wake;
    if (!wake.ok()) return false;
    std::stop_callback on_stop(stop, [&wake] { wake.wake(); });

    const int x_fd = ConnectionNumber(display.get());
    for (;;) {
        drain_events(display.get(), xi_opcode, on_event);
        if (stop.stop_requested()) return true;
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake.read_end(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return true;
        if (fds[1].revents != 0) return true;
    }
}

}  // namespace quillora::platform
