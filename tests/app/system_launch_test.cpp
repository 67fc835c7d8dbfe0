// Launch at login as an XDG autostart entry: the entry's exact bytes, where
// it lives, and the two commands over a temporary XDG_CONFIG_HOME.

#include "app/system_commands.h"
#include "app/system_launch_at_login.h"
#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "local_stt/engine.h"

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

struct Answer {
    bool ok = false;
    std::string text;
};

Answer call(CommandDispatcher& table, std::string_view name, std::string_view args_json) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    table.dispatch(name, common::parse_json(args_json),
                   Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
    if (answer.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
}

std::string read(const std::filesystem::path& path) {
    return common::read_file(path).value_or("<missing>");
}

TEST(AutostartEntry, ExecIsQuotedAndEscapedForEveryPath) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/quillora/quillora", R"(Exec="/opt/quillora/quillora" --autostart)"},
        {"/home/a b/quillora", R"(Exec="/home/a b/quillora" --autostart)"},
        {"/x/say \"hi\"/q", R"(Exec="/x/say \\"hi\\"/q" --autostart)"},
        {"/x/$HOME/q", R"(Exec="/x/\\$HOME/q" --autostart)"},
        {"/x/`id`/q", R"(Exec="/x/\\`id\\`/q" --autostart)"},
        {"/x/back\\slash/q", R"(Exec="/x/back\\\\slash/q" --autostart)"},
        {"/x/100%u/q", R"(Exec="/x/100%%u/q" --autostart)"},
        {"/x/'single';rm/q", R"(Exec="/x/'single';rm/q" --autostart)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autostart_entry(c.path),
                  std::string("[Desktop Entry]\nType=Application\nName=Quillora\n") + c.exec + "\n")
            << c.path;
    }
}

TEST(AutostartEntry, ControlCharactersAreRefused) {
    for (const char* path : {"/x/new\nline/q", "/x/Exec=evil\r/q", "/x/tab\t/q", "/x/del\x7f/q"}) {
        try {
            autostart_entry(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Could not update the startup setting");
        }
    }
}

TEST(AutostartEntry, PathFromTheEnvironment) {
    const struct {
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> path;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/autostart/com.marrowfen.app.desktop"},
        {nullptr, "/home/u", "/home/u/.config/autostart/com.marrowfen.app.desktop"},
        {"", "/home/u", "/home/u/.config/autostart/com.marrowfen.app.desktop"},
        {"relative/cfg", "/home/u", "/home/u/.config/autostart/com.marrowfen.app.desktop"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "relative", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(autostart_entry_path(c.xdg, c.home), c.path)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

TEST(RunningExecutable, ReplacedFileIsUsedWithoutTheDeletedMark) {
    test::TempDir dir;
    const auto program = dir.path() / "quillora";
    common::write_file_atomic(program, "new build");
    EXPECT_EQ(executable_from_link(program.string()), program);
    EXPECT_EQ(executable_from_link(program.string() + " (deleted)"), program);
    try {
        executable_from_link((dir.path() / "gone").string() + " (deleted)");
        ADD_FAILURE() << "a path with no file was accepted";
    } catch (const common::OsError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    EXPECT_EQ(launch_executable().filename(), "app_system_test");
}

// The registered commands over a temporary XDG_CONFIG_HOME and a fixed
// program path.
class LaunchCommands : public ::testing::Test {
protected:
    LaunchCommands() {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        LaunchAtLogin launch;
        launch.executable = [this] { return executable_; };
        register_system_commands(table_, runtime_, state_, nullptr, std::make_shared<PosixSpawner>(), local_, {},
                                 launch);
    }
    ~LaunchCommands() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::path entry() const { return config_.path() / "autostart" / "com.marrowfen.app.desktop"; }

    test::TempDir config_;
    std::optional<std::string> saved_;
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
    EXPECT_EQ(call(table_, "set_launch_at_login", R"({"enabled":true,"other":1})").text, "null");
    EXPECT_EQ(read(entry()),
              "[Desktop Entry]\nType=Application\nName=Quillora\nExec=\"/usr/local/bin/quillora\" --autostart\n");

    a = call(table_, "set_launch_at_login", R"({"enabled":false})");
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(call(table_, "get_launch_at_login", "{}").text, "false");

    // Off with nothing there is no failure.
    a = call(table_, "set_launch_at_login", R"({"enabled":false})");
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
}

TEST_F(LaunchCommands, BadArgumentsTouchNothing) {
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

TEST(LaunchAtLoginFailure, ProgramNotFoundAnswersTheSystemText) {
    test::TempDir config;
    LaunchAtLogin launch;
    launch.entry_path = [&] { return config.path() / "autostart" / "com.marrowfen.app.desktop"; };
    launch.executable = [] { return executable_from_link("/nonexistent/quillora (deleted)"); };
    try {
        set_launch_at_login(launch, true);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart"));

    // No autostart folder at all (neither variable usable): off is nothing to
    // do, on cannot be written, and it reads as off.
    launch.entry_path = [] { return std::optional<std::filesystem::path>(); };
    launch.executable = [] { return std::filesystem::path("/usr/bin/quillora"); };
    EXPECT_FALSE(query_launch_at_login(launch));
    EXPECT_NO_THROW(set_launch_at_login(launch, false));
    EXPECT_THROW(set_launch_at_login(launch, true), std::runtime_error);
}

}  // namespace
}  // namespace quillora::app
