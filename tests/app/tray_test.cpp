/*
 * Tests the tray and window handlers against a shell double that turns every call into one text
 * line, so each check compares the exact sequence of shell calls. The tray spec built from the
 * compiled config is checked item by item, menu ids are mapped to show, emit and quit calls,
 * closing is handled only for "main", which is hidden, and the exit event runs its release hook
 * once while a throwing or null hook does not escape.
 */
#include "app/shell_handlers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::app {
namespace {

// A shell double that writes every call it gets as one readable line.
class ScriptShell : public platform::Shell {
public:
    std::vector<std::string> calls;

    void emit_to(std::string_view w, std::string_view e, std::string p) override {
        calls.push_back("emit " + std::string(w) + " " + std::string(e) + " " + p);
    }
    void emit_all(std::string_view e, std::string p) override { calls.push_back("emit * " + std::string(e) + " " + p); }
    void show_window(std::string_view l) override { calls.push_back("show " + std::string(l)); }
    void hide_window(std::string_view l) override { calls.push_back("hide " + std::string(l)); }
    void set_window_bounds(std::string_view l, int, int, int, int) override { calls.push_back("bounds " + std::string(l)); }
    void create_window(const platform::WindowSpec& s) override { calls.push_back("window " + s.label); }
    // Reports every window as present, so no handler here needs to create one.
    bool has_window(std::string_view) const override { return true; }
    void set_ignore_mouse(std::string_view l, bool) override { calls.push_back("ignore-mouse " + std::string(l)); }
    void create_tray(const platform::TraySpec& s) override { calls.push_back("tray " + s.id); }
    void hand_copies_to(std::shared_ptr<platform::Clipboard>) override { calls.push_back("hand copies"); }
    int run() override { return 0; }
    void quit(int code) override { calls.push_back("quit " + std::to_string(code)); }
    // Runs posted tasks at once, so their calls are in the list before the handler returns.
    void post(std::function<void()> task) override { task(); }
};

TEST(Tray, ItemsAndTexts) {
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    platform::TraySpec tray = main_tray(config);
    EXPECT_EQ(tray.id, "main");
    EXPECT_EQ(tray.tooltip, "Quillora");
    EXPECT_EQ(tray.icon_png, config.default_window_icon);
    // Three items, in the order open, updates, quit.
    ASSERT_EQ(tray.items.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"open", "Settings\xE2\x80\xA6"}, {"updates", "Check for Updates\xE2\x80\xA6"}, {"quit", "Quit"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tray.items[i].id, expected[i].first);
        EXPECT_EQ(tray.items[i].text, expected[i].second);
    }
}

TEST(Tray, MenuItemsDoTheirActionsInOrder) {
    // Ids are matched exactly: "Quit" with a capital letter and the empty id make no shell call.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"open", {"show main"}},
        {"updates", {"show main", "emit main check-updates null"}},
        {"quit", {"quit 0"}},
        {"Quit", {}},
        {"", {}},
    };
    for (const auto& [id, calls] : cases) {
        SCOPED_TRACE(id);
        ScriptShell shell;
        handle_tray_menu(shell, id);
        EXPECT_EQ(shell.calls, calls);
    }
}

TEST(Windows, ClosingMainHidesItOtherWindowsClose) {
    ScriptShell shell;
    // Only "main" returns true and is hidden; "overlay" and "Main", which differs in case, return
    // false with no shell call.
    EXPECT_TRUE(handle_close_requested(shell, "main"));
    EXPECT_FALSE(handle_close_requested(shell, "overlay"));
    EXPECT_FALSE(handle_close_requested(shell, "Main"));
    EXPECT_EQ(shell.calls, std::vector<std::string>{"hide main"});
}

TEST(RunEvents, ExitReleasesTheModelOnceAndSurvivesAFailingHook) {
    int released = 0;
    handle_run_event(RunEvent::exit, [&] { ++released; });
    EXPECT_EQ(released, 1);
    // A throwing hook is swallowed and a null hook is skipped, each without an exception.
    EXPECT_NO_THROW(handle_run_event(RunEvent::exit, [] { throw std::runtime_error("busy"); }));
    EXPECT_NO_THROW(handle_run_event(RunEvent::exit, nullptr));
}

}  // namespace
}  // namespace quillora::app
