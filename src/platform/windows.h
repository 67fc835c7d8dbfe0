#pragma once
// What the logic asks of the desktop shell's windows. The shell implements it;
// tests use a double. Windows are named by label: "main" or "overlay".

#include <string_view>

namespace quillora::platform {

class WindowControl {
public:
    virtual ~WindowControl() = default;

    // Shows the window, restores it when minimised and gives it the focus.
    // Safe from any thread (the work is done on the shell's loop).
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;

    // Moves and resizes the window to cover x, y, width, height in physical
    // pixels of the X screen. Safe from any thread. Failures are dropped.
    virtual void set_window_bounds(std::string_view label, int x, int y, int width, int height) = 0;
};

}  // namespace quillora::platform
