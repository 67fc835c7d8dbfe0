// The real spawner: no shell, each value one argument, background reaping,
// only the standard handles, and start failures.

#include "platform/linux/system/posix_spawner.h"

#include "common/error.h"
#include "common/process.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quillora::platform::posix {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds, for at most 10 s.
template <class Pred>
bool eventually(Pred pred) {
    // The deadline is fixed once, before the first check, so a predicate that never holds gives
    // false after about 10 s no matter how long each call takes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The predicate is checked before any sleep, so one that already holds returns true at once.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(PosixSpawner, EachValueIsOneArgumentWithoutAShell) {
    test::TempDir dir;
    // The name holds a space, a semicolon, $() and backticks; if a shell parsed the argument,
    // touch would get several names or run commands, and extra files would appear.
    const auto odd = dir.path() / "a b;touch pwned $(id) `id`";
    PosixSpawner().spawn({"touch", odd.string()});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(odd); }));
    std::size_t entries = 0;
    // Exactly one entry in the folder shows that touch got the whole value as one file name.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(PosixSpawner, ChildIsReapedInTheBackground) {
    // The test never waits for this child itself, so only the spawner's background reaping can
    // remove its /proc entry.
    const pid_t pid = common::start_program({"true"}).pid;
    ASSERT_GT(pid, 0);
    // A zombie keeps its /proc entry until it is waited for.
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));
}

TEST(PosixSpawner, ChildGetsOnlyTheStandardHandles) {
    test::TempDir dir;
    const auto secret = dir.path() / "secret";
    std::ofstream(secret) << "ours";
    // Opened without O_CLOEXEC, this descriptor stays open across exec unless the spawner closes
    // it; 3 or above keeps it clear of the standard handles.
    const int fd = ::open(secret.c_str(), O_RDONLY);  // inheritable
    ASSERT_GE(fd, 3);
    const auto copy = dir.path() / "copy";
    // cp reads the descriptor through its own /proc/self/fd; if the handle were passed on, cp
    // would succeed and the copy would exist.
    const pid_t pid = common::start_program({"cp", "/proc/self/fd/" + std::to_string(fd), copy.string()}).pid;
    ::close(fd);
    // The process entry is gone only after cp has ended and been reaped, so the copy check cannot
    // run too early.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(PosixSpawner, MissingProgramIsAStartFailure) {
    try {
        PosixSpawner().spawn({"quillora-no-such-program", "x"});
        ADD_FAILURE() << "started";
    } catch (const common::OsError& e) {
        // The failure is thrown by spawn itself with errno ENOENT, and its text pairs the system
        // message with the number.
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace quillora::platform::posix
