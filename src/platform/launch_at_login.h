#pragma once
// Launch at login: whether the desktop starts the program when the user logs
// in. "On" means the desktop's own record of it exists; the program keeps no
// copy of that state.

#include <string_view>

namespace quillora::platform {

// Every failure to turn it on or off answers this.
inline constexpr std::string_view startup_setting_error = "Could not update the startup setting";

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    // Whether it is on. Every failure counts as no.
    virtual bool enabled() const = 0;
    // Turns it on for the running program, replacing an older record, or off;
    // off with nothing to remove is no failure. Throws
    // std::runtime_error(startup_setting_error), nested over the cause, or
    // common::OsError when the running program's file cannot be found.
    virtual void set_enabled(bool enabled) = 0;
};

}  // namespace quillora::platform
