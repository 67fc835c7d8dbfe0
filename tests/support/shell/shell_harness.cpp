/*
 * Builds the real GTK shell for tests: page assets, page messages, close requests and tray items
 * are wired to the app's handlers and to this harness's command table. spin_until pumps the GLib
 * main loop until a condition holds. The handlers capture this, so they reach the commands and
 * shell of this same Harness.
 */
#include "support/shell/shell_harness.h"

#include "app/assets.h"
#include "app/commands/bridge.h"
#include "app/shell_handlers.h"

#include <glib.h>

#include <utility>

namespace quillora::test {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A 10 ms timeout source keeps the blocking iteration from sleeping indefinitely when nothing
    // else fires, so done and the deadline are checked at least every 10 ms.
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

Harness::Harness(std::map<std::string, std::string> extra_pages) {
    platform::ShellOptions options;
    options.app_id = "com.marrowfen.app.test";
    // extra_pages is captured by value because the parameter dies with the constructor; it is
    // searched first, so a test page can replace an embedded one at the same path.
    options.assets = [extra_pages](std::string_view path) -> std::optional<platform::PageAsset> {
        if (auto it = extra_pages.find(std::string(path)); it != extra_pages.end())
            return platform::PageAsset{it->second, app::content_type_for(path)};
        auto body = app::EmbeddedAssets::compiled().body(path);
        if (!body) return std::nullopt;
        return platform::PageAsset{*body, app::content_type_for(path)};
    };
    options.handlers.on_page_message = [this](std::string_view, std::string message, platform::MessageReply reply) {
        app::dispatch_page_message(commands, message, std::move(reply));
    };
    // shell is dereferenced only when a close request or tray click arrives, after the assignment
    // below has set it.
    options.handlers.on_close_requested = [this](std::string_view w) { return app::handle_close_requested(*shell, w); };
    options.handlers.on_tray_item = [this](std::string_view id) { app::handle_tray_menu(*shell, id); };
    shell = std::make_unique<platform::gtk::GtkShell>(std::move(options));
}

void Harness::answer_with(const std::map<std::string, std::string>& answers) {
    // Each answer is captured by value and returned as is, whatever arguments the page sends.
    for (const auto& [name, answer] : answers) commands.add_sync(name, [answer](const common::JsonValue&) { return answer; });
}

// Values are JSON text returned verbatim; strings carry their own quotes, as in "linux".
std::map<std::string, std::string> onboarded_start_answers() {
    return {
        {"platform_name", R"("linux")"},
        {"get_settings",
         R"({"stt_provider":"local","stt_language":"","local_model":"base","hotkey":"fn","max_recording_mins":20,)"
         R"("dictionary":[],"replacements":[],"save_history":true,"user_name":"","onboarded":true})"},
        {"local_models",
         R"([{"id":"base","name":"Quillora Lite","description":"","size_mb":142,"downloaded":true,"min_ram_gb":4}])"},
        {"machine_info", R"({"ram_gb":16})"},
        {"get_history", "[]"},
        {"cloud_usage", "null"},
        {"get_permissions", R"({"accessibility":true,"input_monitoring":true,"microphone":true})"},
        {"get_launch_at_login", "false"},
    };
}

}  // namespace quillora::test
