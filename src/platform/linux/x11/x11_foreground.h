#pragma once
// The foreground window on X11: _NET_ACTIVE_WINDOW on the root window when a
// window manager publishes it, else the input focus walked up to its
// top-level window; described by its WM_CLASS class and the executable of its
// _NET_WM_PID.

#include "platform/foreground.h"

#include <mutex>
#include <string>

typedef struct _XDisplay Display;

namespace quillora::platform::x11 {

class X11Foreground : public Foreground {
public:
    // `display_name` "" means $DISPLAY. The connection is opened on first use.
    explicit X11Foreground(std::string display_name = "");
    ~X11Foreground() override;

    std::optional<ForegroundWindow> foreground_window() override;

private:
    std::mutex lock_;
    std::string display_name_;
    Display* display_ = nullptr;
};

}  // namespace quillora::platform::x11
