#pragma once
// Pointer and monitors on X11: XQueryPointer on the root window and the
// RandR monitor list.

#include "platform/monitors.h"

#include <mutex>
#include <string>

typedef struct _XDisplay Display;

namespace quillora::platform::x11 {

class X11Monitors : public Monitors {
public:
    // `display_name` "" means $DISPLAY. The connection is opened on first use.
    explicit X11Monitors(std::string display_name = "");
    ~X11Monitors() override;

    std::optional<Point> pointer_position() override;
    std::vector<MonitorRect> monitors() override;

private:
    Display* display();  // with lock_ held

    std::mutex lock_;
    std::string display_name_;
    Display* display_ = nullptr;
};

}  // namespace quillora::platform::x11
