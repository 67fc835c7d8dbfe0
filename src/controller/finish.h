#pragma once
// Finishing a dictation: from the released key to pasted text and a history
// entry. The live segmenter's text is preferred; when it fails, comes too
// late or heard only noise, the whole recording is transcribed in batch.

#include "common/runtime.h"
#include "platform/events.h"
#include "state/app_state.h"
#include "stream/live_segmenter.h"
#include "usage/usage.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::controller {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using LogLine = std::function<void(std::string_view module, std::string_view text)>;

// Recordings shorter than this (a third of a second) are not transcribed.
inline constexpr std::size_t min_finish_samples = 5333;
// A sample louder than this makes an empty live text worth a batch pass.
inline constexpr float silence_peak = 0.02f;

// What the finishing task works with. Everything referenced must outlive the
// tasks (start-up makes them once for the whole process).
struct FinishServices {
    state::AppState& state;
    common::Runtime& runtime;  // batch chunks and the blocking paste
    std::shared_ptr<platform::EventSink> events;
    stream::Transcriber transcribe;
    // Places the text in the focused application; throws its failure.
    std::function<void(const std::string& text)> paste;
    std::function<std::optional<usage::Status>()> usage_snapshot;
    std::function<std::uint64_t()> now_ms;  // wall clock; empty: usage::now_millis
    SteadyClock now;                        // empty: std::chrono::steady_clock::now
    // Waits for the segmenter until `deadline` (of `now`'s clock); answers
    // whether it ended. Empty: the handle's own wait.
    std::function<bool(stream::SegmenterHandle&, std::chrono::steady_clock::time_point deadline)> wait_segmenter;
    LogLine log;  // empty: common::log_line
    // Whether the build has backend settings; without them the cloud engine
    // counts as not chosen, so the record names the device.
    bool backend_configured = true;
};

// What the controller hands over at the release of the key.
struct FinishJob {
    std::shared_ptr<std::atomic<bool>> busy;  // cleared as the very last step
    std::string app;                          // foreground application at the press, "" unknown
    std::vector<float> samples;               // the whole recording, 16 kHz mono
    stream::SegmenterHandle segmenter;
};

// How long the live segmenter's answer is awaited: 8 s, plus 1 s for every
// full 320,000 samples (20 s of audio).
std::chrono::seconds segmenter_wait_limit(std::size_t samples);

// The body of the finishing task (the controller runs it on the runtime).
// Reports only through "hud", standard-error lines and the history; the busy
// flag is cleared on every path, also when something unexpected throws (the
// exception then ends the task).
void finish_dictation(const FinishServices& services, FinishJob job);

// Sends `event` with a null payload to window "main"; failures are dropped.
void emit_to_main(platform::EventSink& events, std::string_view event);

}  // namespace quillora::controller
