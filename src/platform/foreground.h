#pragma once
// What the desktop tells about the window in the foreground. The logic turns
// these facts into an application name; the Linux layer reads them from X11.

#include <filesystem>
#include <optional>
#include <string>

namespace quillora::platform {

struct ForegroundWindow {
    // The application's own description of itself, as raw bytes (the class
    // part of WM_CLASS on X11); "" when it gives none.
    std::string description;
    // The executable of the window's process, when it can be read.
    std::optional<std::filesystem::path> executable;
};

class Foreground {
public:
    virtual ~Foreground() = default;

    // The top-level window that has the user's focus, or nullopt when there is
    // none or the desktop cannot be asked. Never throws. Safe from any thread.
    virtual std::optional<ForegroundWindow> foreground_window() = 0;
};

}  // namespace quillora::platform
