#pragma once
// Xlib reports protocol errors (a window that vanished between two requests,
// a refused key event) to one process-wide handler whose default ends the
// process. Every request on our own connections that can fail runs inside an
// ErrorTrap, which catches the errors of that connection and passes every
// other connection's errors on to the handler that was installed before.

#include <X11/Xlib.h>

#include <mutex>

namespace quillora::platform::x11 {

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request made so far and
    // answers whether any of them failed since the trap was set.
    bool failed();

private:
    std::unique_lock<std::mutex> lock_;
    Display* display_;
    XErrorHandler previous_;
};

// Opens a connection to `name` ("" for $DISPLAY); nullptr when that fails.
Display* open_display(const char* name);

}  // namespace quillora::platform::x11
