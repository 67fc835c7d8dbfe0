#pragma once
// The compiled-in application configuration: identity, the two windows, the
// updater's settings, the page set and the default window icon. Built once at
// start by build_context and read-only afterwards (safe from any thread).

#include "app/assets.h"
#include "platform/shell.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::app {

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // the release manifest's address
    std::string pubkey;                  // base64 of the two-line minisign key text
};

// Build-time values that the configuration is made from; start-up reads them
// from build_config.h.
struct BuildValues {
    std::string version;          // "major.minor.patch"
    std::string update_endpoint;  // empty: no manifest address
    std::string update_pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string version;             // as text, "0.2.4"
    SemanticVersion semantic_version;
    std::string identifier;          // names the per-user folder
    std::vector<platform::WindowSpec> windows;  // "main", then "overlay"
    UpdaterSettings updater;
    const EmbeddedAssets* assets = nullptr;
    std::optional<std::string> default_window_icon;  // PNG bytes; none when the logo is unreadable
    std::string package_name;
    std::string package_description;
};

// Builds the configuration from the page set. Throws when the version is not
// "major.minor.patch".
AppConfig build_context(const EmbeddedAssets& assets, const BuildValues& values);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it.
// When the thread cannot be created the program stops with "unable to create
// thread with 8MiB stack: <error>"; when `build` throws, one line goes to
// standard error and the process ends with exit code 101.
AppConfig build_on_context_thread(const std::function<AppConfig()>& build);

// The per-user configuration and data folder: $XDG_DATA_HOME, else
// $HOME/.local/share, joined with `identifier`. Only absolute values count;
// with neither it fails with "unknown path".
std::filesystem::path data_dir(const std::string& identifier, const char* xdg_data_home, const char* home);

}  // namespace quillora::app
