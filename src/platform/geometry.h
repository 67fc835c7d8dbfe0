#pragma once
// Positions and sizes on the X screen, shared by the shell and the monitor
// layer.

namespace quillora::platform {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

}  // namespace quillora::platform
