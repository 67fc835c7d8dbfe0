// The compiled-in application configuration.
#include "app/app_config.h"

#include "common/error.h"
#include "common/log.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quillora::app {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr const char* kLogoKey = "/assets/logo-Y216YaZT.png";

// Accepts exactly three dot-separated decimal numbers with nothing else. "1.2.3" gives {1, 2, 3},
// while "01.2.3", "1.2", "+1.2.3" and "1.2.3-beta" throw.
SemanticVersion parse_version(const std::string& text) {
    SemanticVersion v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') throw std::invalid_argument("invalid version `" + text + "`");
            ++p;
        }
        // No sign, no leading zeros (other than "0" itself).
        if (p == end || *p < '0' || *p > '9' || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9'))
            throw std::invalid_argument("invalid version `" + text + "`");
        // from_chars stops at the first non-digit, leaving p on the next dot or the end. A number
        // too large for unsigned gives result_out_of_range, which throws.
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc()) throw std::invalid_argument("invalid version `" + text + "`");
        p = next;
    }
    // Trailing text such as a pre-release suffix is rejected here.
    if (p != end) throw std::invalid_argument("invalid version `" + text + "`");
    return v;
}

platform::WindowSpec main_window() {
    platform::WindowSpec w;
    w.label = "main";
    w.page = "/index.html";
    w.title = "Quillora";
    w.size = {1180, 820};
    w.min_size = platform::Size{940, 640};
    w.position = std::nullopt;  // centred
    // The main window starts hidden, while the overlay below starts visible.
    w.visible = false;
    w.resizable = true;
    w.focused = true;
    w.focusable = true;
    w.transparent = false;
    w.decorations = true;
    w.always_on_top = false;
    w.all_workspaces = false;
    w.skip_taskbar = false;
    w.shadow = true;
    return w;
}

platform::WindowSpec overlay_window() {
    platform::WindowSpec w;
    w.label = "overlay";
    w.page = "/overlay.html";
    w.title = "Quillora Overlay";
    w.size = {800, 600};
    w.position = platform::Point{0, 0};
    // The page draws only at the top centre of the monitor
    // (ui/src/styles/overlay.css): the pill 44 px below its edge, the bubble of
    // two lines below the pill, and their shadows and spring, about 190 px in
    // all; nothing wider than the error pill, 60 % of the monitor, with its
    // padding and shadows.
    w.page_band = platform::PageBand{.height = 200, .width_share = 0.6, .width_margin = 160};
    w.visible = true;
    w.resizable = false;
    w.focused = false;
    w.focusable = false;
    w.transparent = true;
    w.decorations = false;
    w.always_on_top = true;
    w.all_workspaces = true;
    w.skip_taskbar = true;
    w.shadow = false;
    // A window manager would frame it, and the frame would catch every click.
    w.managed = false;
    return w;
}

}  // namespace

AppConfig build_context(const EmbeddedAssets& assets, const BuildValues& values) {
    AppConfig config;
    config.product_name = "Quillora";
    config.version = values.version;
    config.identifier = "com.marrowfen.app";
    config.windows = {main_window(), overlay_window()};
    // An empty endpoint leaves the endpoint list empty. The pubkey is copied either way.
    if (!values.update_endpoint.empty()) config.updater.endpoints = {values.update_endpoint};
    config.updater.pubkey = values.update_pubkey;
    config.assets = &assets;
    // The icon is optional: body gives nothing when the logo is missing.
    config.default_window_icon = assets.body(kLogoKey);
    // A bad version throws here, which build_on_context_thread turns into exit code 101.
    config.semantic_version = parse_version(values.version);
    config.package_name = "marrowfen";
    config.package_description = "Hold a key, speak, and your words are typed into any app";
    return config;
}

AppConfig build_on_context_thread(const std::function<AppConfig()>& build) {
    // Job lives on this stack and the thread gets a pointer to it. That is sound only because
    // pthread_join waits before Job is read.
    struct Job {
        const std::function<AppConfig()>* build;
        std::optional<AppConfig> result;
        std::exception_ptr error;
    } job{&build, std::nullopt, nullptr};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            try {
                j->result = (*j->build)();
            } catch (...) {
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error number rather than setting errno. _Exit skips
        // destructors and atexit handlers, so output is flushed first.
        common::log_line("app", "unable to create thread with 8MiB stack: " + common::os_error_text(rc));
        std::fflush(nullptr);
        std::_Exit(101);
    }
    pthread_join(thread, nullptr);
    if (job.error || !job.result) {
        common::log_line("app", "building the application configuration failed: " +
                                    (job.error ? common::error_chain(job.error) : std::string("no result")));
        std::fflush(nullptr);
        std::_Exit(101);
    }
    return std::move(*job.result);
}

std::filesystem::path data_dir(const std::string& identifier, const char* xdg_data_home, const char* home) {
    // A relative or empty XDG_DATA_HOME falls through to HOME. For example, with XDG_DATA_HOME
    // unset and HOME "/home/u", the result is /home/u/.local/share/com.marrowfen.app.
    if (xdg_data_home && xdg_data_home[0] == '/') return std::filesystem::path(xdg_data_home) / identifier;
    if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "share" / identifier;
    throw std::runtime_error("unknown path");
}

}  // namespace quillora::app
