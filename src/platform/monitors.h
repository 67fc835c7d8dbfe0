#pragma once
// Where the mouse pointer is and which monitors make up the screen, in
// physical pixels of the X screen.

#include "platform/geometry.h"

#include <optional>
#include <vector>

namespace quillora::platform {

struct MonitorRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const MonitorRect&) const = default;
};

class Monitors {
public:
    virtual ~Monitors() = default;

    // The pointer's position, or nullopt when it cannot be read.
    virtual std::optional<Point> pointer_position() = 0;

    // The active monitors in the order the display server reports them; empty
    // when they cannot be enumerated. Never throws. Safe from any thread.
    virtual std::vector<MonitorRect> monitors() = 0;
};

}  // namespace quillora::platform
