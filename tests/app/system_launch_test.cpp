// The launch-at-login commands over the real XDG autostart entry in a
// temporary XDG_CONFIG_HOME.

#include "app/commands/system_commands.h"
#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "local_stt/engine.h"
#include "platform/linux/system/posix_spawner.h"
#include "platform/linux/system/xdg_autostart.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

// A command's result: the ok flag and the response text. On success the text is JSON such as
// "null" or "true"; on failure it is the message.
struct Answer {
    bool ok = false;
    std::string text;
};

// The promise lives in a shared_ptr copied into the responder, so a late answer after the 10 s
// timeout still has a promise to set. A timeout returns {false, "no answer"}.
Answer call(CommandDispatcher& table, std::string_view name, std::string_view args_json) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    table.dispatch(name, common::parse_json(args_json),
                   Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
    if (answer.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
}

std::string read(const std::filesystem::path& path) {
    // An absent file reads as "<missing>", so an expected entry text fails the comparison instead
    // of matching an empty string.
    return common::read_file(path).value_or("<missing>");
}

// The registered commands over a temporary XDG_CONFIG_HOME and a fixed
// program path.
class LaunchCommands : public ::testing::Test {
protected:
    // The old XDG_CONFIG_HOME is kept before being overridden and is restored or unset in the
    // destructor. This keeps the temporary folder from leaking into later tests in the same
    // process.
    LaunchCommands() {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        auto launch = std::make_shared<platform::xdg::XdgAutostart>();
        // The program path is read through this lambda on every command, so a test can change
        // executable_ between calls and the next write picks it up.
        launch->executable = [this] { return executable_; };
        // No audio capture is given (nullptr), since these tests never touch the microphone.
        register_system_commands(table_, runtime_, state_, nullptr, std::make_shared<platform::posix::PosixSpawner>(),
                                 local_, {}, launch);
    }
    ~LaunchCommands() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    // The entry file these tests expect inside the autostart folder under the temporary config
    // home.
    std::filesystem::path entry() const { return config_.path() / "autostart" / "com.marrowfen.app.desktop"; }

    test::TempDir config_;
    std::optional<std::string> saved_;
    // The space in this path is why the expected Exec line quotes the program.
    std::filesystem::path executable_ = "/opt/Quillora App/quillora";
    common::Runtime runtime_{2, 2};
    state::AppState state_;
    local_stt::LocalStt local_{nullptr};
    CommandTable table_;
};

TEST_F(LaunchCommands, OnOffRoundTrip) {
    EXPECT_EQ(call(table_, "get_launch_at_login", "{}").text, "false");

    Answer a = call(table_, "set_launch_at_login", R"({"enabled":true})");
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(read(entry()),
              "[Desktop Entry]\nType=Application\nName=Quillora\nExec=\"/opt/Quillora App/quillora\" --autostart\n");
    EXPECT_EQ(call(table_, "get_launch_at_login", "{}").text, "true");

    // On again after the program moved: the entry names the new path.
    executable_ = "/usr/local/bin/quillora";
    // The unknown "other" field is ignored, and turning on again overwrites the entry with the new
    // path.
    EXPECT_EQ(call(table_, "set_launch_at_login", R"({"enabled":true,"other":1})").text, "null");
    EXPECT_EQ(read(entry()),
              "[Desktop Entry]\nType=Application\nName=Quillora\nExec=\"/usr/local/bin/quillora\" --autostart\n");

    a = call(table_, "set_launch_at_login", R"({"enabled":false})");
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    // Turning off deletes the entry file, after which the getter reports false.
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(call(table_, "get_launch_at_login", "{}").text, "false");

    // Off with nothing there is no failure.
    a = call(table_, "set_launch_at_login", R"({"enabled":false})");
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
}

TEST_F(LaunchCommands, BadArgumentsTouchNothing) {
    // None of these argument sets has a boolean "enabled": it is missing, a string, a number or
    // null. Each one is refused with the same prefix, and the autostart folder is never created.
    for (const char* args : {"{}", R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":null})"}) {
        const Answer a = call(table_, "set_launch_at_login", args);
        EXPECT_FALSE(a.ok) << args;
        EXPECT_TRUE(a.text.starts_with("invalid args `enabled` for command `set_launch_at_login`: ")) << a.text;
        EXPECT_FALSE(std::filesystem::exists(config_.path() / "autostart")) << args;
    }
}

TEST_F(LaunchCommands, FailuresAnswerTheirTexts) {
    // The autostart "folder" is a file: nothing can be written below it.
    common::write_file_atomic(config_.path() / "autostart", "not a folder");
    Answer a = call(table_, "set_launch_at_login", R"({"enabled":true})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Could not update the startup setting");
    EXPECT_EQ(call(table_, "get_launch_at_login", "{}").text, "false");
    // ... and nothing to remove there either.
    EXPECT_EQ(call(table_, "set_launch_at_login", R"({"enabled":false})").text, "null");
    std::filesystem::remove(config_.path() / "autostart");

    // Something at the entry's path that unlink cannot remove is a failure,
    // not "nothing to delete".
    std::filesystem::create_directories(entry());
    a = call(table_, "set_launch_at_login", R"({"enabled":false})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Could not update the startup setting");
    std::filesystem::remove(entry());

    // A program path that would add a line is refused before anything is written.
    executable_ = "/tmp/q\nExec=/bin/evil";
    a = call(table_, "set_launch_at_login", R"({"enabled":true})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Could not update the startup setting");
    EXPECT_FALSE(std::filesystem::exists(entry()));
}


}  // namespace
}  // namespace quillora::app
