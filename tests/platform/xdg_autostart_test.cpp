// Launch at login as an XDG autostart entry: the entry's exact bytes, where
// it lives, the running program's path and the failures.

#include "platform/linux/system/xdg_autostart.h"

#include "common/error.h"
#include "common/files.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillora::platform::xdg {
namespace {


// Each path tests one character that needs care in an Exec line: the path is wrapped in double
// quotes; a quote, dollar, backtick or backslash gets a backslash, and that backslash is doubled
// again by the entry's string escaping, so a quote becomes \\"; a percent is doubled so it is not
// taken as a field code; a single quote and a semicolon pass unchanged inside the double quotes.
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
        // The whole entry is compared, so the header lines, their order and the final newline are
        // all fixed by this test.
        EXPECT_EQ(autostart_entry(c.path),
                  std::string("[Desktop Entry]\nType=Application\nName=Quillora\n") + c.exec + "\n")
            << c.path;
    }
}

TEST(AutostartEntry, ControlCharactersAreRefused) {
    // Newline, carriage return, tab and DEL are refused rather than escaped; a newline or carriage
    // return would otherwise begin a new line, such as a second Exec key, in the entry.
    for (const char* path : {"/x/new\nline/q", "/x/Exec=evil\r/q", "/x/tab\t/q", "/x/del\x7f/q"}) {
        try {
            autostart_entry(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const std::runtime_error& e) {
            // Every refusal gives the same user-facing message, whichever character caused it.
            EXPECT_STREQ(e.what(), "Could not update the startup setting");
        }
    }
}

// XDG_CONFIG_HOME is used only when it is set, non-empty and absolute; otherwise HOME/.config is
// used; with HOME unset or relative there is no path at all.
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
    // A link text naming an existing file is taken as it is.
    EXPECT_EQ(executable_from_link(program.string()), program);
    // The " (deleted)" suffix that Linux adds to a replaced executable's link is stripped once the
    // stripped path names a real file; here the file was replaced through write_file_atomic.
    EXPECT_EQ(executable_from_link(program.string() + " (deleted)"), program);
    try {
        // Stripping the suffix still leaves no file, so the lookup throws the system's ENOENT text
        // instead of returning a path.
        executable_from_link((dir.path() / "gone").string() + " (deleted)");
        ADD_FAILURE() << "a path with no file was accepted";
    } catch (const common::OsError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    // The real lookup, run inside this test binary, ends in the test program's own file name.
    EXPECT_EQ(launch_executable().filename(), "platform_system_test");
}

TEST(LaunchAtLoginFailure, ProgramNotFoundAnswersTheSystemText) {
    test::TempDir config;
    XdgAutostart launch;
    launch.entry_path = [&] { return config.path() / "autostart" / "com.marrowfen.app.desktop"; };
    // The executable lookup is made to fail, so enabling has no program path to write into Exec.
    launch.executable = [] { return executable_from_link("/nonexistent/quillora (deleted)"); };
    try {
        launch.set_enabled(true);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    // The failed enable did not create the autostart folder.
    EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart"));

    // No autostart folder at all (neither variable usable): off is nothing to
    // do, on cannot be written, and it reads as off.
    launch.entry_path = [] { return std::optional<std::filesystem::path>(); };
    launch.executable = [] { return std::filesystem::path("/usr/bin/quillora"); };
    // With no entry path there is nothing to read, so launch at login reads as off.
    EXPECT_FALSE(launch.enabled());
    EXPECT_NO_THROW(launch.set_enabled(false));
    EXPECT_THROW(launch.set_enabled(true), std::runtime_error);
}

}  // namespace
}  // namespace quillora::platform::xdg
