// The whole setup hook once, against a shell double: a start right after a
// reinstall, launched at login.

#include "app/install_record.h"
#include "app/startup.h"

#include "app/assets.h"
#include "common/files.h"
#include "settings/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace quillora::app {
namespace {

namespace fs = std::filesystem;

// Shell double that records each window, tray and clipboard call as one text line in `calls`, in
// call order, so the test can check the order setup used; emits are dropped.
class ScriptShell : public platform::Shell {
public:
    std::vector<std::string> calls;
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void emit_all(std::string_view, std::string) override {}
    void show_window(std::string_view l) override { calls.push_back("show " + std::string(l)); }
    void hide_window(std::string_view l) override { calls.push_back("hide " + std::string(l)); }
    void set_window_bounds(std::string_view l, int, int, int, int) override { calls.push_back("bounds " + std::string(l)); }
    void create_window(const platform::WindowSpec& s) override { calls.push_back("window " + s.label); }
    // Only the two configured labels count as existing, so setup code that checks for a window
    // before touching it finds "main" and "overlay".
    bool has_window(std::string_view l) const override { return l == "main" || l == "overlay"; }
    void set_ignore_mouse(std::string_view l, bool) override { calls.push_back("ignore-mouse " + std::string(l)); }
    void create_tray(const platform::TraySpec& s) override { calls.push_back("tray " + s.id); }
    void hand_copies_to(std::shared_ptr<platform::Clipboard>) override { calls.push_back("hand copies"); }
    int run() override { return 0; }
    void quit(int) override {}
    // Runs each posted task at once on the caller's thread, so work setup posts to the shell is
    // done before `setup_app` returns.
    void post(std::function<void()> task) override { task(); }
};

// Runs one command with an empty argument object and blocks until its responder answers; a command
// that never answers would block the test forever.
std::pair<bool, std::string> call(CommandTable& table, std::string_view name) {
    // Shared so the promise outlives this frame if the responder is kept and answered later from
    // another thread.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    table.dispatch(name, common::parse_json("{}"),
                   Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
    return future.get();
}

TEST(SetupSequence, AReinstalledProgramStartsAfreshAndShowsItsWindowWithEveryCommand) {
    test::TempDir home;
    // The folder the expectations below read from: the identifier's folder under the data home set
    // just below.
    const fs::path data = home.path() / "data" / "com.marrowfen.app";
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    // The keyboard hook, overlay placement and microphone stay off the shared
    // X server and PulseAudio: without them setup still succeeds.
    ::unsetenv("DISPLAY");
    ::unsetenv("PULSE_SERVER");

    // The last run was the same version from an executable that is gone now.
    common::write_file_atomic(data / "install.json", "/gone/quillora\n1600000000000000000\n0.2.4");
    // Settings as a user who had finished onboarding with a chosen model would leave them; the
    // reset must clear only those two fields.
    settings::Settings saved;
    saved.onboarded = true;
    saved.local_model = "small";
    saved.user_name = "Ada";
    settings::write_settings(data / "settings.json", saved);
    fs::create_directories(data / "models");
    // Any file under models makes the folder non-empty, so its removal shows the whole folder
    // went, not only an empty one.
    std::ofstream(data / "models" / "ggml-base.bin") << "model";
    std::ofstream(data / "auth.json") << "{}";
    std::ofstream(data / "cloud_usage.json") << "{}";
    // A save cut short by a kill, beside a dot-file of the user's.
    std::ofstream(data / ".history.json.quillora-tmp-Ab12Cd") << "[{\"at\":";
    // A dot-file not matching the temporary-save pattern; it must survive the cleanup.
    std::ofstream(data / ".history.json.backup") << "[]";

    ScriptShell shell;
    const AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    CommandTable commands;
    // The `--autostart` argument is the login launch from the opening comment.
    App app{shell, config, commands, {"quillora", "--autostart"}, {}};
    setup_app(app, StartupConstants{"0.2.4", "", "", "", "", "http://127.0.0.1:9"});

    // Reset: no models, no session, onboarding again with the automatic model.
    EXPECT_FALSE(fs::exists(data / "models"));
    EXPECT_FALSE(fs::exists(data / "auth.json"));
    EXPECT_FALSE(fs::exists(data / "cloud_usage.json"));
    EXPECT_FALSE(fs::exists(data / ".history.json.quillora-tmp-Ab12Cd"));
    EXPECT_TRUE(fs::exists(data / ".history.json.backup"));
    // Starting from a copy keeps `user_name` as "Ada", so the comparison also proves unrelated
    // fields survive the reset.
    settings::Settings expected = saved;
    expected.onboarded = false;
    expected.local_model = "auto";
    EXPECT_EQ(*common::read_file(data / "settings.json"), settings::settings_json(expected));
    // Rewritten as three lines: the running executable's path, its stamp, then the version,
    // replacing the vanished path.
    EXPECT_EQ(*common::read_file(data / "install.json"),
              running_executable()->string() + "\n" + exe_stamp(*running_executable()) + "\n0.2.4");

    // Tray and click-through overlay first, the main window last, shown despite --autostart.
    ASSERT_FALSE(shell.calls.empty());
    // The tray exists before any window is touched.
    EXPECT_EQ(shell.calls.front(), "tray main");
    EXPECT_NE(std::find(shell.calls.begin(), shell.calls.end(), "ignore-mouse overlay"), shell.calls.end());
    EXPECT_NE(std::find(shell.calls.begin(), shell.calls.end(), "hand copies"), shell.calls.end());
    EXPECT_EQ(shell.calls.back(), "show main");
    // Setup must leave a release hook set for the model.
    EXPECT_TRUE(app.release_model);

    // Each name must be registered even though cloud and update constants are empty.
    for (const char* name :
         {"app_info", "get_settings", "save_settings", "local_models", "machine_info", "platform_name",
          "get_permissions", "request_permission", "request_microphone", "get_history", "delete_dictation",
          "clear_history", "get_launch_at_login", "set_launch_at_login", "reveal_data_folder", "start_test_recording",
          "stop_test_recording", "download_model", "delete_model", "cloud_usage", "auth_status", "sign_up", "sign_in",
          "confirm_email", "resend_code", "forgot_password", "reset_password", "sign_in_google",
          "cancel_google_sign_in", "sign_out", "check_update", "install_update"})
        EXPECT_TRUE(commands.contains(name)) << name;
    // With the interrupted save removed, history reads as an empty list rather than failing on the
    // cut-off text.
    EXPECT_EQ(call(commands, "get_history"), std::make_pair(true, std::string("[]")));
    EXPECT_EQ(call(commands, "auth_status"),
              std::make_pair(true, std::string(R"({"configured":false,"user":null})")));

    // The program's threads run until the process ends, as in the program itself.
    std::fflush(nullptr);
    // `_Exit` skips static destructors and stdio flushing, hence the flush just above; the exit
    // code carries the verdict because the test runner's normal ending never runs.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace quillora::app
