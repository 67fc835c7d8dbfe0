// The real program started again while it runs: the second start hands over
// to the first (which shows its main window unless the start was at login)
// and ends; a copy that crashed blocks nothing; and the program writes
// nothing outside its own folders.

#include "support/program/program_run.h"
#include "support/test_support.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* already_running = "[app] Quillora is already running\n";

XWindow main_window() { return find_viewable_window("Quillora", 900); }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
    return names;
}

class OneCopy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the private X server of tests/support/with-services";
    }
    ProgramRun start(const std::vector<std::string>& args, const std::string& log) {
        return ProgramRun(QUILLORA_E2E_PROGRAM, args, home.path(), home.path() / log);
    }

    TempDir home;
};

TEST_F(OneCopy, ASecondStartShowsTheRunningCopyOrLeavesItAloneAtLogin) {
    ProgramRun first = start({}, "first.log");
    ASSERT_TRUE(wait_for([&] { return main_window() != 0 || !first.running(); }, 60s)) << first.output();
    ASSERT_TRUE(first.running()) << first.output();
    // The user closes the main window; the program stays in the tray.
    request_close(main_window());
    ASSERT_TRUE(wait_for([] { return main_window() == 0; }, 10s));

    ProgramRun at_login = start({"--autostart"}, "at_login.log");
    EXPECT_EQ(at_login.wait_exit(30s), 0);
    EXPECT_EQ(at_login.output(), already_running);
    EXPECT_EQ(main_window(), 0u);

    ProgramRun from_menu = start({}, "from_menu.log");
    EXPECT_EQ(from_menu.wait_exit(30s), 0);
    EXPECT_EQ(from_menu.output(), already_running);
    EXPECT_TRUE(wait_for([] { return main_window() != 0; }, 10s)) << "the running copy did not show its main window";
    EXPECT_TRUE(first.running()) << first.output();

    // With both windows' pages loaded, WebKit would have made its folders by
    // now: only our data folder is in the data home, nothing of ours in the
    // cache home.
    EXPECT_EQ(names_in(home.path() / "data"), std::set<std::string>{"com.marrowfen.app"});
    for (const std::string& name : names_in(home.path() / "cache")) {
        EXPECT_FALSE(name.starts_with("quillora")) << name;
        EXPECT_FALSE(name.starts_with("com.marrowfen")) << name;
    }
}

TEST_F(OneCopy, ACrashedCopyDoesNotBlockTheNextStart) {
    ProgramRun crashed = start({}, "crashed.log");
    ASSERT_TRUE(wait_for([&] { return main_window() != 0 || !crashed.running(); }, 60s)) << crashed.output();
    ASSERT_TRUE(crashed.running()) << crashed.output();
    crashed.crash();
    ASSERT_TRUE(wait_for([] { return main_window() == 0; }, 10s));

    ProgramRun next = start({}, "next.log");
    EXPECT_TRUE(wait_for([&] { return main_window() != 0 || !next.running(); }, 60s));
    EXPECT_TRUE(next.running()) << next.output();
    EXPECT_EQ(next.output().find(already_running), std::string::npos) << next.output();
}

}  // namespace
}  // namespace quillora::test
