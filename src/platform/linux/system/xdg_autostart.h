#pragma once
// Launch at login as an XDG autostart entry: the desktop starts every
// `*.desktop` file of the user's autostart folder at login. "On" means our
// entry exists; the program keeps no copy of that state.

#include "platform/launch_at_login.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::platform::xdg {

// The file name of our entry in the autostart folder.
inline constexpr std::string_view autostart_file_name = "com.marrowfen.app.desktop";

// The entry's path for the given values of XDG_CONFIG_HOME and HOME (null when
// unset): $XDG_CONFIG_HOME/autostart/…, else $HOME/.config/autostart/…. A
// value that is not an absolute path is ignored; nullopt when neither gives one.
std::optional<std::filesystem::path> autostart_entry_path(const char* xdg_config_home, const char* home);

// The entry's whole text for an executable at `executable`. The path is
// quoted and escaped by the Desktop Entry rules so that no path can change
// the command. Throws std::runtime_error(startup_setting_error) for a path
// holding a control character, which could start a new key.
std::string autostart_entry(std::string_view executable);

// The path of the running program from the target of /proc/self/exe. A target
// marked " (deleted)" (the file was replaced while running) means the file
// now at that path, when there is one. Throws common::OsError (ENOENT) when no
// file is there.
std::filesystem::path executable_from_link(std::string target);
// executable_from_link of /proc/self/exe; throws common::OsError.
std::filesystem::path launch_executable();

class XdgAutostart : public LaunchAtLogin {
public:
    // Where the entry lives and which program it starts; both asked at every
    // use. entry_path answers nullopt when the autostart folder cannot be
    // found.
    std::function<std::optional<std::filesystem::path>()> entry_path = [] {
        return autostart_entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    };
    std::function<std::filesystem::path()> executable = launch_executable;

    // Whether the entry exists. Every failure counts as no.
    bool enabled() const override;

    // true: writes the entry whole (folder created, temporary file, rename),
    // replacing an existing one. Throws the executable lookup's
    // common::OsError, or std::runtime_error(startup_setting_error) (nested
    // over the cause). false: removes the entry; nothing to remove is no
    // failure; any other failure throws
    // std::runtime_error(startup_setting_error).
    void set_enabled(bool enabled) override;
};

}  // namespace quillora::platform::xdg
