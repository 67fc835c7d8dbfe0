// Starting helper programs: the exact argument lists, the fallback to the
// second settings program, start failures answered as null, and the real
// spawner's no-shell start and background reaping.

#include "app/system_commands.h"
#include "app/system_spawn.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "local_stt/engine.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

// Records every start; programs named in `missing` fail like a program that
// is not installed.
class FakeSpawner : public Spawner {
public:
    explicit FakeSpawner(std::set<std::string> missing = {}) : missing_(std::move(missing)) {}
    void spawn(const std::vector<std::string>& argv) override {
        std::lock_guard lock(m_);
        calls_.push_back(argv);
        if (missing_.contains(argv.at(0))) throw common::OsError(ENOENT);
    }
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    mutable std::mutex m_;
    std::set<std::string> missing_;
    std::vector<std::vector<std::string>> calls_;
};

using Argv = std::vector<std::string>;

TEST(SettingsPage, FirstProgramThatStartsWins) {
    const Argv gnome{"gnome-control-center", "sound"};
    const Argv pavu{"pavucontrol", "-t", "4"};
    const struct {
        std::set<std::string> missing;
        std::vector<Argv> calls;
    } cases[] = {
        {{}, {gnome}},
        {{"gnome-control-center"}, {gnome, pavu}},
        {{"gnome-control-center", "pavucontrol"}, {gnome, pavu}},
    };
    for (const auto& c : cases) {
        FakeSpawner spawner(c.missing);
        EXPECT_NO_THROW(open_microphone_settings(spawner));
        EXPECT_EQ(spawner.calls(), c.calls) << c.missing.size();
    }
}

TEST(RevealDataFolder, OpensTheFolderAndAnswersNullEvenWhenNothingStarts) {
    for (const bool installed : {true, false}) {
        auto spawner = std::make_shared<FakeSpawner>(installed ? std::set<std::string>{}
                                                               : std::set<std::string>{"xdg-open"});
        common::Runtime runtime{1, 1};
        state::AppState state;
        state.data_dir = "/home/u/.local/share/com.marrowfen.app; rm -rf ~";
        local_stt::LocalStt local{nullptr};
        CommandTable table;
        register_system_commands(table, runtime, state, nullptr, spawner, local, {});

        std::promise<std::pair<bool, std::string>> answer;
        table.dispatch("reveal_data_folder", common::parse_json("{}"),
                       Responder([&](bool ok, std::string text) { answer.set_value({ok, text}); }));
        EXPECT_EQ(answer.get_future().get(), std::make_pair(true, std::string("null")));
        EXPECT_EQ(spawner->calls(), (std::vector<Argv>{{"xdg-open", "/home/u/.local/share/com.marrowfen.app; rm -rf ~"}}));
    }
}

// Waits until `pred` holds, for at most 10 s.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(PosixSpawner, EachValueIsOneArgumentWithoutAShell) {
    test::TempDir dir;
    const auto odd = dir.path() / "a b;touch pwned $(id) `id`";
    PosixSpawner().spawn({"touch", odd.string()});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(odd); }));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(PosixSpawner, ChildIsReapedInTheBackground) {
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
    const int fd = ::open(secret.c_str(), O_RDONLY);  // inheritable
    ASSERT_GE(fd, 3);
    const auto copy = dir.path() / "copy";
    const pid_t pid = common::start_program({"cp", "/proc/self/fd/" + std::to_string(fd), copy.string()}).pid;
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(PosixSpawner, MissingProgramIsAStartFailure) {
    try {
        PosixSpawner().spawn({"quillora-no-such-program", "x"});
        ADD_FAILURE() << "started";
    } catch (const common::OsError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace quillora::app
