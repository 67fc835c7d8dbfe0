/*
 * Tests finish_dictation, the step that turns a released recording into pasted text, a HUD state
 * and a history entry. FinishTest replaces every outside service with a lambda that records calls
 * under one mutex, because the transcribe, paste and log callbacks may run on the runtime's
 * threads. Each test builds a FinishJob from audio and a segmenter handle, then checks the paste,
 * the HUD payloads, the logs and the history. services() is rebuilt on each finish call, so fields
 * changed between calls take effect on the next one.
 */
#include "controller/finish.h"

#include "common/files.h"
#include "controller/hud.h"
#include "history/history.h"
#include "stream/segmenter.h"
#include "support/recording_events.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace quillora::controller {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordingEvents;

// Fixed wall-clock reading that now_ms returns, so Dictation::at can be compared exactly.
constexpr std::uint64_t wall_ms = 1'700'000'000'000;
// Origin of the fake steady clock: now() answers t0 first, and the segmenter deadline is recorded
// relative to it.
const Clock::time_point t0 = Clock::time_point(1000s);

// Builds the exact HUD payload string a test expects, for a state and an optional message.
std::string hud(HudState state, std::string message = "") { return hud_payload_json({state, std::move(message)}); }

class FinishTest : public ::testing::Test {
protected:
    test::TempDir dir;
    state::AppState state;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::mutex m;
    std::vector<std::string> logs;
    std::vector<std::string> pasted;
    // Counted under `m` because transcribe may be called from a runtime thread.
    int batch_calls = 0;
    // Replaceable per test; the default has spaces at both ends, and the pastes expected elsewhere
    // ("from batch") show that the result is trimmed.
    std::function<std::string()> batch_answer = [] { return std::string(" from batch "); };
    // Default paste records the text; tests may swap it for a throwing one before calling finish,
    // because services() calls this member when it runs, not a copy taken earlier.
    std::function<void(const std::string&)> paste = [this](const std::string& text) {
        std::lock_guard lock(m);
        pasted.push_back(text);
    };
    // nullopt means no usage has been learned yet; otherwise it feeds the provider choice.
    std::optional<usage::Status> usage_status;
    // When set, wait_segmenter reports a timeout at once without touching the handle.
    bool segmenter_times_out = false;
    std::optional<Clock::duration> waited;  // the deadline, from t0
    // Reset before each finish in loops so that the first now() of each call returns t0 again.
    int clock_reads = 0;
    // Copied into FinishServices when services() runs, that is, at each finish.
    bool backend_configured = true;
    // Starts true; every finish must leave it false, including on failure.
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(true);
    // Declared last: its threads end first.
    std::unique_ptr<common::Runtime> runtime = std::make_unique<common::Runtime>(8, 2);

    // Points the history file into the temporary directory, so saves can be read back.
    FinishTest() { state.history.path = dir.path() / "history.json"; }

    FinishServices services() {
        // The empty slots are the callbacks filled in below.
        FinishServices s{state, *runtime, events, {}, {}, {}, {}, {}, {}, {}};
        s.transcribe = [this](std::vector<float>, const settings::Settings&, const common::CancelToken&) {
            {
                std::lock_guard lock(m);
                ++batch_calls;
            }
            return batch_answer();
        };
        s.paste = [this](const std::string& text) { paste(text); };
        s.usage_snapshot = [this] { return usage_status; };
        s.now_ms = [] { return wall_ms; };
        s.backend_configured = backend_configured;
        // The start instant, then 1,234 ms later for the latency.
        s.now = [this] { return clock_reads++ == 0 ? t0 : t0 + 1234ms; };
        // Records the deadline finish asks for, but waits on the real clock for up to 10 s. A
        // false return leaves the handle alone, so its token shows whether finish cancelled it or
        // only let it go.
        s.wait_segmenter = [this](stream::SegmenterHandle& h, Clock::time_point deadline) {
            waited = deadline - t0;
            return !segmenter_times_out && h.wait_until(Clock::now() + 10s);
        };
        s.log = [this](std::string_view module, std::string_view text) {
            std::lock_guard lock(m);
            logs.push_back("[" + std::string(module) + "] " + std::string(text));
        };
        return s;
    }

    // A segmenter task that answers `outcome` (or throws `dies`).
    stream::SegmenterHandle segmenter(stream::SegmenterOutcome outcome, bool dies = false) {
        // Runs on the runtime like a real segmenter task. With `dies` set, it throws
        // SegmenterCancelled, so the handle ends without any outcome.
        return stream::SegmenterHandle(runtime->spawn([outcome, dies]() -> stream::SegmenterOutcome {
            if (dies) throw stream::SegmenterCancelled();
            return outcome;
        }));
    }
    // Outcome with text and no error.
    stream::SegmenterHandle says(std::string text) { return segmenter({std::move(text), nullptr}); }

    // `samples` copies of `level` at 16000 samples per second: 32000 samples make 2.0 s of audio.
    // The default level 0.1 counts as speech.
    void finish(std::size_t samples, stream::SegmenterHandle seg, float level = 0.1f, std::string app = "Editor") {
        finish_dictation(services(), FinishJob{busy, std::move(app), std::vector<float>(samples, level), std::move(seg)});
        EXPECT_FALSE(busy->load());
    }

    // HUD payloads in the order they were emitted.
    std::vector<std::string> hud_events() const {
        std::vector<std::string> out;
        for (const auto& e : events->events())
            if (e.name == "hud") out.push_back(e.payload);
        return out;
    }
    // Only the first history-changed event is judged: it must go to "main" with a null payload.
    bool history_changed() const {
        for (const auto& e : events->events())
            if (e.name == "history-changed") return e.window == "main" && e.payload == "null";
        return false;
    }
};

// Trace: "  hello   world " is trimmed only at its ends, and the replacement turns "world" into
// "World", giving one dictionary fix. Two clock reads give 1234 ms of latency, and 32000 samples
// give 2.0 s. The live text is used, so the batch pass never runs.
TEST_F(FinishTest, LiveTextIsPastedAndRecorded) {
    state.settings.replacements = {{"world", "World"}};
    finish(32000, says("  hello   world "));

    EXPECT_EQ(pasted, (std::vector<std::string>{"hello   World"}));
    EXPECT_EQ(batch_calls, 0);
    EXPECT_EQ(hud_events(), (std::vector<std::string>{hud(HudState::thinking), hud(HudState::done)}));
    EXPECT_TRUE(history_changed());
    EXPECT_EQ(logs, (std::vector<std::string>{"[controller] text ready 1234 ms after release"}));

    history::Dictation expected;
    expected.at = wall_ms;
    expected.words = 2;
    expected.audio_secs = 2.0f;
    expected.latency_ms = 1234;
    expected.app = "Editor";
    expected.provider = "sarvam";  // cloud chosen, no usage known yet
    expected.dictionary_fixes = 1;
    expected.text = "hello   World";
    ASSERT_EQ(state.history.entries.size(), 1u);
    EXPECT_EQ(state.history.entries[0], expected);
    // Checks the saved file reads back to the same entries held in memory.
    auto saved = common::read_file(state.history.path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(history::read_history_text(*saved), state.history.entries);
}

// 5332 samples, just under a third of a second, is dropped: the segmenter is cancelled and the HUD
// only hides. 5333 samples is long enough to go through the whole path.
TEST_F(FinishTest, ATooShortRecordingIsOnlyHidden) {
    auto seg = says("never used");
    const common::CancelToken token = seg.token();
    finish(5332, std::move(seg));
    EXPECT_TRUE(token.cancelled());
    EXPECT_EQ(hud_events(), (std::vector<std::string>{hud(HudState::hidden)}));
    EXPECT_TRUE(pasted.empty());
    EXPECT_TRUE(state.history.entries.empty());

    events->clear();
    finish(5333, says("one third"));
    EXPECT_EQ(hud_events().front(), hud(HudState::thinking));
    EXPECT_EQ(pasted, (std::vector<std::string>{"one third"}));
}

TEST_F(FinishTest, TimedOutSegmenterIsLetGoAndTheBatchPassTakesOver) {
    // The deadline grows with length: under 320000 samples (20 s) it is 8 s, from 20 s it is 9 s,
    // and at 640000 (40 s) it is 10 s.
    const std::pair<std::size_t, Clock::duration> cases[] = {{319999, 8s}, {320000, 9s}, {640000, 10s}};
    for (const auto& [samples, limit] : cases) {
        logs.clear();
        pasted.clear();
        clock_reads = 0;
        segmenter_times_out = true;
        auto seg = says("late");
        const common::CancelToken token = seg.token();
        finish(samples, std::move(seg));
        EXPECT_EQ(waited, limit) << samples;
        // A timed-out segmenter is let go rather than cancelled through its token.
        EXPECT_FALSE(token.cancelled()) << samples;
        EXPECT_EQ(pasted.size(), 1u) << samples;
        // A prefix check, since rfind from position 0 only matches at the start.
        EXPECT_EQ(pasted.back().rfind("from batch", 0), 0u) << samples;
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs[0], "[stream] timed out; falling back to batch transcription");
    }
}

// Waits up to 10 s for `done`.
bool eventually(const std::function<bool()>& done) {
    // Polls every millisecond and returns false once 10 s have passed without `done` being true.
    const auto end = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The segment's pass would sleep for 10 s. The batch answer blocks until that pass ends, so the
// pasted batch text within the time limits shows finish cancelled the segment's passes before it
// started the batch pass.
TEST_F(FinishTest, GivingUpOnTheLiveTextEndsItsPassesBeforeTheBatchPass) {
    // A live segmenter whose one segment is transcribed until it is cancelled.
    std::atomic<bool> started{false}, ended{false}, cancelled{false};
    stream::ChunkChannel channel = stream::chunk_channel();
    stream::SegmenterHandle live = stream::live_segmenter(
        *runtime, events, {},
        [&](std::vector<float>, const settings::Settings&, const common::CancelToken& cancel) -> std::string {
            started = true;
            // sleep_for returns false when the token is cancelled during the wait.
            cancelled = !cancel.sleep_for(10s);
            ended = true;
            return "too late";
        },
        std::move(channel.receive));
    // 20 frames at level 0.1, then 14 silent frames after them.
    std::vector<float> speech(20 * stream::frame_samples, 0.1f);
    speech.resize(34 * stream::frame_samples, 0.0f);
    channel.send(speech);
    // Clears the sending side after the one chunk.
    channel.send = nullptr;
    // Finish must start only once the segment's pass is running, or there would be nothing to
    // cancel.
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    // The batch pass waits for the segment's pass as the engine's lock would.
    batch_answer = [&] {
        eventually([&] { return ended.load(); });
        return std::string("from batch");
    };
    segmenter_times_out = true;
    const common::CancelToken segmenter_token = live.token();
    finish(speech.size(), std::move(live));
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(segmenter_token.cancelled()) << "the segmenter is let go, not cancelled";
    EXPECT_EQ(pasted, (std::vector<std::string>{"from batch"}));
}

TEST_F(FinishTest, WhenTheLiveTextIsNotUsable) {
    struct Case {
        const char* name;
        stream::SegmenterOutcome outcome;
        bool dies;
        std::vector<float> audio;
        int batch_calls;
        std::vector<std::string> logs_before_ready;
        std::string last_hud;
    };
    // Constant 0.02 with one sample at -0.02: the negative sample does not make this audio count
    // as louder.
    std::vector<float> quiet(16000, 0.02f);
    quiet[3] = -0.02f;
    std::vector<float> one_loud = quiet;
    // A single sample at 0.021 is enough to send blank live text to the batch pass.
    one_loud[100] = 0.021f;
    // Builds an exception whose nested cause is "connection reset". The expected log joins the two
    // messages with ": ".
    auto nested = [] {
        try {
            try {
                throw std::runtime_error("connection reset");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("Can't reach Quillora Ultra."));
            }
        } catch (...) {
            return std::current_exception();
        }
    }();
    const std::vector<Case> cases = {
        {"blank text over silence", {"   ", nullptr}, false, quiet, 0, {}, hud(HudState::error, "Didn't catch that")},
        {"blank text over one louder sample", {"   ", nullptr}, false, one_loud, 1, {}, hud(HudState::done)},
        {"a segment failed",
         {"", nested},
         false,
         quiet,
         1,
         {"[stream] falling back to batch transcription: Can't reach Quillora Ultra.: connection reset"},
         hud(HudState::done)},
        {"the segmenter ended without an answer", {}, true, quiet, 1, {}, hud(HudState::done)},
    };
    for (const Case& c : cases) {
        logs.clear();
        events->clear();
        batch_calls = 0;
        clock_reads = 0;
        // Called directly so that each case can supply its own audio and an empty app name.
        finish_dictation(services(), FinishJob{busy, "", c.audio, segmenter(c.outcome, c.dies)});
        EXPECT_FALSE(busy->load());
        EXPECT_EQ(batch_calls, c.batch_calls) << c.name;
        std::vector<std::string> before_ready;
        // The "text ready" line depends on the clock, so only the lines before it are compared.
        for (const auto& line : logs)
            if (line.find("text ready") == std::string::npos) before_ready.push_back(line);
        EXPECT_EQ(before_ready, c.logs_before_ready) << c.name;
        EXPECT_EQ(hud_events().back(), c.last_hud) << c.name;
    }
    // Only the dictations with a batch text were pasted.
    EXPECT_EQ(pasted, (std::vector<std::string>(3, "from batch")));
}

// The HUD shows only the outer message, while the log adds the nested cause after ": ". A failure
// adds no history entry and sends no history-changed event.
TEST_F(FinishTest, FailuresAreShownWithTheirOwnTextAndLoggedWithTheirCauses) {
    struct Case {
        const char* name;
        std::function<std::string()> batch;
        std::function<void(const std::string&)> paste;
        std::string log;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"batch pass",
         [] () -> std::string {
             try {
                 throw std::runtime_error("no model");
             } catch (...) {
                 std::throw_with_nested(std::runtime_error("Download a model first."));
             }
         },
         nullptr, "[controller] dictation failed: Download a model first.: no model", "Download a model first."},
        {"paste", [] { return std::string("words"); },
         [](const std::string&) { throw std::runtime_error("Clipboard unavailable"); },
         "[controller] dictation failed: Clipboard unavailable", "Clipboard unavailable"},
    };
    for (const Case& c : cases) {
        logs.clear();
        events->clear();
        clock_reads = 0;
        batch_answer = c.batch;
        // A paste that is swapped in stays swapped for the later cases; the batch case comes
        // first.
        if (c.paste) paste = c.paste;
        // A dying segmenter forces the batch pass for both cases.
        finish(32000, segmenter({}, true));
        EXPECT_EQ(logs.back(), c.log) << c.name;
        EXPECT_EQ(hud_events().back(), hud(HudState::error, c.shown)) << c.name;
        EXPECT_TRUE(state.history.entries.empty()) << c.name;
        EXPECT_FALSE(history_changed()) << c.name;
    }
}

// " Um " becomes empty after the replacement, so the result is treated as nothing heard: nothing
// is pasted, nothing is recorded, and no "text ready" line is logged.
TEST_F(FinishTest, AReplacementThatLeavesNothingIsNotPasted) {
    state.settings.replacements = {{"um", ""}};
    finish(32000, says(" Um "));
    EXPECT_EQ(hud_events().back(), hud(HudState::error, "Didn't catch that"));
    EXPECT_TRUE(pasted.empty());
    EXPECT_TRUE(state.history.entries.empty());
    EXPECT_TRUE(logs.empty());
}

// Fills history to max_entries (5000) with `at` values 0 to 4999. Adding one more drops the oldest
// entry, so the front becomes `at` 1.
TEST_F(FinishTest, HistoryKeepsTheNewestFiveThousand) {
    for (std::uint64_t i = 0; i < history::max_entries; ++i) {
        history::Dictation d;
        d.at = i;
        state.history.entries.push_back(d);
    }
    finish(32000, says("newest"));
    ASSERT_EQ(state.history.entries.size(), 5000u);
    EXPECT_EQ(state.history.entries.front().at, 1u);
    EXPECT_EQ(state.history.entries.back().text, "newest");
}

TEST_F(FinishTest, AFailedHistorySaveOnlyLogs) {
    // A regular file where a directory is needed, so the save of history.json under it fails.
    common::write_file_atomic(dir.path() / "file", "x");
    state.history.path = dir.path() / "file" / "history.json";
    finish(32000, says("kept in memory"));
    EXPECT_EQ(hud_events().back(), hud(HudState::done));
    EXPECT_EQ(state.history.entries.size(), 1u);
    EXPECT_TRUE(history_changed());
    // The first log is "text ready"; the second comes from the failed save.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].rfind("[history] ", 0), 0u) << logs[1];
}

// Trace: "quill ora" is replaced by "Quillora", giving one fix, and the result has 4 words. 48000
// samples give 3.0 s. Only the stored text is blanked; the counts stay.
TEST_F(FinishTest, WithoutSaveHistoryTheTextIsLeftOut) {
    state.settings.save_history = false;
    state.settings.dictionary = {{"Quillora", "quill ora", ""}};
    finish(48000, says("I use quill ora daily"));
    ASSERT_EQ(state.history.entries.size(), 1u);
    const history::Dictation& d = state.history.entries[0];
    EXPECT_EQ(d.text, "");
    EXPECT_EQ(d.words, 4u);
    EXPECT_EQ(d.dictionary_fixes, 1u);
    EXPECT_EQ(d.audio_secs, 3.0f);
    EXPECT_EQ(pasted, (std::vector<std::string>{"I use Quillora daily"}));
}

TEST_F(FinishTest, ProviderFollowsTheSettingAndTheLastKnownUsage) {
    // A usage status that reports unavailable, optionally with the time it becomes available
    // again.
    auto status = [](std::optional<std::uint64_t> at) {
        usage::Status s;
        s.available = false;
        s.available_at = at;
        return s;
    };
    struct Case {
        settings::SttProvider chosen;
        std::optional<usage::Status> usage;
        const char* provider;
        bool backend_configured = true;
    };
    // The cloud is recorded unless usage reports it unavailable until a time after now_ms, or with
    // no time at all. Choosing local, or a build without backend settings, always records "local".
    const Case cases[] = {
        {settings::SttProvider::sarvam, std::nullopt, "sarvam"},
        {settings::SttProvider::sarvam, status(wall_ms - 60000), "sarvam"},
        {settings::SttProvider::sarvam, status(wall_ms), "sarvam"},
        {settings::SttProvider::sarvam, status(wall_ms + 60000), "local"},
        {settings::SttProvider::sarvam, status(std::nullopt), "local"},
        {settings::SttProvider::local, std::nullopt, "local"},
        // A build without backend settings never chooses the cloud.
        {settings::SttProvider::sarvam, std::nullopt, "local", false},
    };
    for (const Case& c : cases) {
        state.settings.stt_provider = c.chosen;
        usage_status = c.usage;
        clock_reads = 0;
        backend_configured = c.backend_configured;
        finish(32000, says("text"));
        EXPECT_EQ(state.history.entries.back().provider, c.provider);
    }
}

// A thrown value that is not a std::exception propagates out of finish_dictation, yet busy is
// still cleared.
TEST_F(FinishTest, TheBusyFlagIsClearedWhenSomethingUnexpectedThrows) {
    paste = [](const std::string&) { throw 42; };
    EXPECT_THROW(finish_dictation(services(), FinishJob{busy, "", std::vector<float>(32000, 0.1f), says("x")}), int);
    EXPECT_FALSE(busy->load());
}

}  // namespace
}  // namespace quillora::controller
