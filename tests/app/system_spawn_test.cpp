// Starting helper programs: the exact argument lists, the fallback to the
// second settings program, and start failures answered as null.

#include "app/commands/system_commands.h"
#include "common/error.h"
#include "common/json.h"
#include "local_stt/engine.h"
#include "platform/linux/system/xdg_autostart.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quillora::app {
namespace {

// Records every start; programs named in `missing` fail like a program that
// is not installed.
class FakeSpawner : public platform::Spawner {
public:
    explicit FakeSpawner(std::set<std::string> missing = {}) : missing_(std::move(missing)) {}
    void spawn(const std::vector<std::string>& argv) override {
        std::lock_guard lock(m_);
        // The call is recorded before any throw, so attempts that fail still show up in calls().
        calls_.push_back(argv);
        // ENOENT is the error a missing program gives when started.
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

// Programs are tried in order, and trying stops at the first that starts. When both are missing,
// both are tried and no exception escapes open_microphone_settings.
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
        // A data folder containing shell syntax. The expected argv shows it handed to xdg-open as
        // one argument, unchanged.
        state.data_dir = "/home/u/.local/share/com.marrowfen.app; rm -rf ~";
        local_stt::LocalStt local{nullptr};
        CommandTable table;
        register_system_commands(table, runtime, state, nullptr, spawner, local, {},
                                 std::make_shared<platform::xdg::XdgAutostart>());

        std::promise<std::pair<bool, std::string>> answer;
        table.dispatch("reveal_data_folder", common::parse_json("{}"),
                       Responder([&](bool ok, std::string text) { answer.set_value({ok, text}); }));
        // The answer is null both when xdg-open starts and when starting it fails.
        EXPECT_EQ(answer.get_future().get(), std::make_pair(true, std::string("null")));
        EXPECT_EQ(spawner->calls(), (std::vector<Argv>{{"xdg-open", "/home/u/.local/share/com.marrowfen.app; rm -rf ~"}}));
    }
}

}  // namespace
}  // namespace quillora::app
