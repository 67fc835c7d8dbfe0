/*
 * Drives the app commands through the command table the way the pages call them, using a fixture
 * that keeps every file in a temporary folder and wires in a one-buffer microphone, a fixed RAM
 * figure, a cancel flag and a counter for microphone permission requests. Each test calls a
 * command by name with JSON arguments, waits up to thirty seconds for its answer, and then checks
 * the answer text together with what changed on disk or in the app state. Together they check that
 * command names match exactly and that argument errors leave the state untouched. They also cover
 * deleting and clearing history, saving settings only once the file is written, and deleting
 * models only inside their folder. The last cases check that the test recording starts only once
 * and that a failed start leaves its slot empty.
 */
#include "app/commands/app_commands.h"

#include "app/commands/command_args.h"
#include "app/commands/trial_recording.h"
#include "auth/accounts.h"
#include "common/files.h"
#include "hotkey/keyboard_hook.h"
#include "local_stt/engine.h"
#include "support/recording_events.h"
#include "support/test_support.h"
#include "usage/usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

namespace quillora::app {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;
using common::parse_json;

// A microphone that delivers one buffer of `frames` samples of 0.5 when started.
class OneBufferCapture : public platform::AudioCapture {
public:
    // With present false, default_input_device returns null, so there is no microphone at all.
    explicit OneBufferCapture(bool present = true) : present_(present) {}
    // Counts the input streams opened; the recording test expects exactly one after two starts.
    std::atomic<int> opened{0};

    std::unique_ptr<platform::CaptureDevice> default_input_device() override {
        if (!present_) return nullptr;
        return std::make_unique<Device>(*this);
    }

private:
    struct Stream : platform::CaptureStream {
        platform::DataCallback on_data;
        // Delivers the single 160-sample buffer on the caller's thread, before start() returns.
        void start() override {
            std::vector<float> samples(160, 0.5f);
            on_data(std::span<const float>(samples));
        }
    };
    struct Device : platform::CaptureDevice {
        explicit Device(OneBufferCapture& owner) : owner(owner) {}
        OneBufferCapture& owner;
        // Reports one channel at 16000 Hz in 32-bit float.
        platform::InputFormat default_input_format() override { return {1, 16000, platform::SampleFormat::F32}; }
        std::unique_ptr<platform::CaptureStream> open_input_stream(const platform::StreamConfig&, platform::SampleFormat,
                                                                   platform::DataCallback on_data,
                                                                   platform::ErrorCallback) override {
            ++owner.opened;
            auto stream = std::make_unique<Stream>();
            stream->on_data = std::move(on_data);
            return stream;
        }
    };
    bool present_;
};

class AppCommands : public ::testing::Test {
protected:
    test::TempDir dir;
    state::AppState state;
    common::Runtime runtime{2, 2};
    hotkey::KeyboardHook hook;
    // The RAM probe always answers 15.5, which machine_info passes through as ram_gb.
    std::shared_ptr<local_stt::LocalStt> local = std::make_shared<local_stt::LocalStt>(nullptr, [] { return 15.5; });
    auth::Accounts accounts{auth::BackendConfig{}};
    usage::UsageCache usage;
    std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
    std::shared_ptr<OneBufferCapture> capture = std::make_shared<OneBufferCapture>();
    update::UpdateState update_state;
    // Set by cancel_google_sign_in; a test reads it afterwards.
    std::atomic<bool> google_cancel{false};
    int microphone_pages_opened = 0;
    CommandTable table;

    // Settings, history, data and models all live under the temporary folder, and no updater
    // configuration is given, so app_info reports updates_configured false.
    void SetUp() override {
        state.settings_path = dir.path() / "settings.json";
        state.data_dir = dir.path();
        state.history.path = dir.path() / "history.json";
        local->set_models_dir(dir.path() / "models");
        register_app_commands(table, AppCommandServices{state, runtime, "0.2.4", hook, local, accounts, usage, events,
                                                        capture, "http://127.0.0.1:9", update::UpdaterConfig{},
                                                        update_state, google_cancel,
                                                        [this] { ++microphone_pages_opened; }});
    }

    // Answers {ok, text} of one call, waiting for asynchronous answers.
    std::pair<bool, std::string> call(std::string_view name, std::string args = "{}") {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        table.dispatch(name, parse_json(args),
                       Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
        // Gives up after 30 seconds and returns {false, "<no answer>"}, so a command that never
        // answers fails the test instead of hanging it.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "<no answer>"};
        return future.get();
    }
    static std::pair<bool, std::string> ok(std::string json) { return {true, std::move(json)}; }
    static std::pair<bool, std::string> failed(std::string text) { return {false, std::move(text)}; }

    // Replaces the in-memory history with one entry per timestamp, each with the text "t";
    // repeated timestamps are kept.
    void set_history(std::vector<std::uint64_t> ats) {
        state.history.entries.clear();
        for (auto at : ats) {
            history::Dictation entry;
            entry.at = at;
            entry.text = "t";
            state.history.entries.push_back(std::move(entry));
        }
    }
};

TEST_F(AppCommands, NamesMatchExactlyAndSimpleAnswersAreExact) {
    // Matching is exact. Different case, a leading or trailing space, a missing underscore and the
    // empty name each fail as not found.
    for (const char* name : {"App_info", " app_info", "app_info ", "appinfo", ""})
        EXPECT_EQ(call(name), failed("command " + std::string(name) + " not found"));
    EXPECT_EQ(call("app_info"), ok(R"({"version":"0.2.4","data_dir":")" + dir.path().string() +
                                   R"(","updates_configured":false})"));  // no update endpoint in this table
    EXPECT_EQ(call("platform_name"), ok(R"("windows")"));
    EXPECT_EQ(call("get_permissions"), ok(R"({"accessibility":true,"input_monitoring":true,"microphone":true})"));
    EXPECT_EQ(call("machine_info"), ok(R"({"ram_gb":15.5})"));
    EXPECT_EQ(call("cancel_google_sign_in"), ok("null"));
    EXPECT_TRUE(google_cancel.load());

    // Only the microphone kind calls the page-opening callback; the other two kinds answer null
    // and leave the counter alone.
    EXPECT_EQ(call("request_permission", R"({"kind":"accessibility"})"), ok("null"));
    EXPECT_EQ(call("request_permission", R"({"kind":"input_monitoring"})"), ok("null"));
    EXPECT_EQ(microphone_pages_opened, 0);
    EXPECT_EQ(call("request_permission", R"({"kind":"microphone"})"), ok("null"));
    EXPECT_EQ(microphone_pages_opened, 1);
    EXPECT_EQ(call("request_permission"),
              failed("invalid args `kind` for command `request_permission`: command request_permission missing "
                     "required key kind"));
}

TEST_F(AppCommands, DeleteDictationRefusesBadArgumentsWithoutTouchingTheHistory) {
    set_history({5, 7, 5});
    // The at value must be a non-negative integer written as one. A fraction, a negative, the
    // exponent form 1e3, a string and an absent key are each refused before the history is
    // touched.
    for (const char* args : {R"({"at":1.5})", R"({"at":-1})", R"({"at":1e3})", R"({"at":"5"})", R"({})"}) {
        auto [answered_ok, text] = call("delete_dictation", args);
        EXPECT_FALSE(answered_ok) << args;
        EXPECT_TRUE(text.starts_with("invalid args `at` for command `delete_dictation`: ")) << text;
    }
    EXPECT_EQ(state.history.entries.size(), 3u);
    // No refused call wrote the history file.
    EXPECT_FALSE(fs::exists(state.history.path));

    // Both entries sharing the `at` go in one write; the next call writes nothing.
    EXPECT_EQ(call("delete_dictation", R"({"at":5})"), ok("null"));
    ASSERT_EQ(state.history.entries.size(), 1u);
    EXPECT_EQ(state.history.entries[0].at, 7u);
    // The file holds exactly the serialized form of the one remaining entry.
    EXPECT_EQ(*common::read_file(state.history.path), history::serialize_history(state.history.entries));
    // Removing the file shows that the second, refused deletion writes nothing.
    fs::remove(state.history.path);
    EXPECT_EQ(call("delete_dictation", R"({"at":5})"), failed("That dictation was already deleted"));
    EXPECT_FALSE(fs::exists(state.history.path));
    // get_history answers the in-memory list in the same serialized form.
    EXPECT_EQ(call("get_history"), ok(history::serialize_history(state.history.entries)));
}

TEST_F(AppCommands, ClearHistoryWritesAnEmptyListEvenWhenEmpty) {
    EXPECT_EQ(call("clear_history"), ok("null"));
    // An empty history is still written, as "[]".
    EXPECT_EQ(*common::read_file(state.history.path), "[]");

    set_history({1, 2});
    // The parent of this path is a regular file, so the write fails while the in-memory list is
    // cleared anyway.
    state.history.path = dir.path() / "not-a-folder" / "history.json";
    std::ofstream(dir.path() / "not-a-folder") << "file";
    auto [answered_ok, text] = call("clear_history");
    EXPECT_FALSE(answered_ok);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(state.history.entries.empty());  // emptied in memory all the same
}

TEST_F(AppCommands, SaveSettingsChangesNothingUntilTheFileIsWritten) {
    settings::Settings before;
    before.user_name = "Ada";
    state.settings = before;
    // Starts from a non-default name and hotkey, so the test can show that a save replaces both.
    hook.publish_hotkey(settings::Hotkey::fn);

    // Absent keys take their defaults, not the values in memory.
    EXPECT_EQ(call("save_settings", R"({"settings":{"hotkey":"right_option","local_model":"large"}})"), ok("null"));
    // Built from defaults: the saved record drops user_name "Ada" because that key was absent from
    // the arguments.
    settings::Settings expected;
    expected.hotkey = settings::Hotkey::right_option;
    expected.local_model = "large";  // kept as given; only start-up normalises it
    EXPECT_EQ(state.settings, expected);
    EXPECT_EQ(*common::read_file(state.settings_path), settings::settings_json(expected));
    // The saved hotkey is published to the keyboard hook, where right_option shows as index 2.
    EXPECT_EQ(hook.hotkey_index.load(), 2);
    // get_settings answers the same JSON that write_settings_value produces for the saved record.
    EXPECT_EQ(call("get_settings").second, [&] {
        common::JsonWriter w;
        settings::write_settings_value(w, expected);
        return w.take();
    }());

    // A settings value given as a string, a missing settings key and an unknown hotkey name are
    // all refused as bad `settings` arguments.
    for (const char* args : {R"({"settings":"{}"})", R"({})", R"({"settings":{"hotkey":"f13"}})"}) {
        auto [answered_ok, text] = call("save_settings", args);
        EXPECT_FALSE(answered_ok);
        EXPECT_TRUE(text.starts_with("invalid args `settings` for command `save_settings`: ")) << text;
    }

    std::ofstream(dir.path() / "blocked") << "file";
    // The settings path now runs through a regular file. The OS error text is answered as it is,
    // and neither the state nor the hook's key changes.
    state.settings_path = dir.path() / "blocked" / "settings.json";
    auto [answered_ok, text] = call("save_settings", R"({"settings":{"hotkey":"right_command","user_name":"Bo"}})");
    EXPECT_FALSE(answered_ok);
    EXPECT_EQ(text, "Not a directory (os error 20)");
    EXPECT_EQ(state.settings, expected);
    EXPECT_EQ(hook.hotkey_index.load(), 2);
}

TEST_F(AppCommands, SettingsTheNextStartCouldNotReadAreRefusedWithNothingWritten) {
    ASSERT_EQ(call("save_settings", R"({"settings":{"user_name":"Ada"}})"), ok("null"));
    const std::string saved = *common::read_file(state.settings_path);

    // A snippet text of 1 MiB: the file would be larger than start-up reads.
    const std::string huge(settings::max_settings_file_bytes, 'x');
    EXPECT_EQ(call("save_settings", R"({"settings":{"user_name":"Ada","replacements":[{"from":"sig","to":")" + huge +
                                        R"("}],"hotkey":"right_option"}})"),
              failed("The settings are too large to save (over 1 MB); shorten the dictionary, the snippets or the "
                     "name."));
    // The refused save left the earlier file byte for byte.
    EXPECT_EQ(*common::read_file(state.settings_path), saved);
    EXPECT_TRUE(state.settings.replacements.empty());
    EXPECT_EQ(hook.hotkey_index.load(), 0);  // the key of the refused record was not taken either
    // The next start reads the file as it was.
    const auto next_start = settings::load_settings_file(state.settings_path);
    ASSERT_TRUE(next_start.has_value());
    EXPECT_EQ(next_start->user_name, "Ada");
    // Nothing was set aside next to the settings file.
    EXPECT_TRUE(test::set_aside_copies(state.settings_path).empty());
}

TEST_F(AppCommands, ModelsAreListedAndDeletedOnlyInsideTheModelsFolder) {
    // A real folder named ggml-.. makes the id "../x" map onto an existing file, so the refusals
    // below are tested against files that do exist.
    fs::create_directories(dir.path() / "models" / "ggml-..");
    std::ofstream(dir.path() / "models" / "ggml-base.bin") << "truncated";
    std::ofstream(dir.path() / "models" / "ggml-../x.bin") << "kept";
    std::ofstream(dir.path() / "x.bin") << "kept";
    const auto [listed, models] = call("local_models");
    ASSERT_TRUE(listed);
    const JsonValue list = parse_json(models);
    // Two models are listed, and each entry's first member is id.
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_EQ(list.items()[0].members()[0].first, "id");
    EXPECT_EQ(list.items()[0].find("downloaded")->as_bool(), false);  // too small to count

    // Ids that lead into a subfolder or out of the models folder answer null but delete nothing.
    EXPECT_EQ(call("delete_model", R"({"id":"../x"})"), ok("null"));
    EXPECT_EQ(call("delete_model", R"({"id":"../../x"})"), ok("null"));
    EXPECT_TRUE(fs::exists(dir.path() / "models" / "ggml-../x.bin"));
    EXPECT_TRUE(fs::exists(dir.path() / "x.bin"));
    EXPECT_EQ(call("delete_model", R"({"id":"base"})"), ok("null"));
    EXPECT_FALSE(fs::exists(dir.path() / "models" / "ggml-base.bin"));
    EXPECT_EQ(call("delete_model", R"({"id":"base"})"), ok("null"));  // nothing there
    // A non-string id is refused as an argument error.
    EXPECT_FALSE(call("delete_model", R"({"id":5})").first);
}

TEST_F(AppCommands, TestRecordingStartsOnceAndKeepsItsSamples) {
    EXPECT_EQ(call("start_test_recording"), ok("null"));
    // A second start also answers null, yet opens no second stream.
    EXPECT_EQ(call("start_test_recording"), ok("null"));
    EXPECT_EQ(capture->opened.load(), 1);
    std::shared_ptr<state::TestRecording> running;
    {
        // The recording slot is read under its own lock, as the commands read it.
        std::lock_guard lock(state.test_recording_lock);
        running = state.test_recording;
    }
    ASSERT_TRUE(running);
    // The buffer holds the 160 samples that start() delivered at once.
    std::lock_guard lock(running->buffer->lock);
    EXPECT_EQ(running->buffer->samples.size(), 160u);
}

// With no microphone, start_test_recording throws the microphone error text and leaves
// state.test_recording empty.
TEST(AppCommandsMicrophone, AFailedStartLeavesTheSlotEmpty) {
    state::AppState state;
    auto capture = std::make_shared<OneBufferCapture>(false);
    EXPECT_THROW(
        {
            try {
                start_test_recording(state, capture);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Microphone error: no microphone found");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(state.test_recording);
}

}  // namespace
}  // namespace quillora::app
