/*
 * Turns a released dictation into pasted text and a history record. finish_dictation first awaits
 * the live segmenter's answer through live_transcript, with a deadline that grows with the
 * recording. A timeout, an error or a blank answer over audible sound sends the whole recording
 * through batch_transcribe instead. The trimmed, dictionary-corrected text is pasted on the
 * runtime's blocking pool, then appended to the shared history under its lock and saved, while the
 * HUD moves from thinking to done or error.
 */
#include "controller/finish.h"

#include "common/error.h"
#include "common/log.h"
#include "common/unicode.h"
#include "controller/batch.h"
#include "controller/hud.h"
#include "history/history.h"
#include "settings/dictionary.h"
#include "stt/transcribe.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::controller {

std::chrono::seconds segmenter_wait_limit(std::size_t samples) {
    // Integer division counts only full blocks: 319,999 samples give 8 s, 320,000 give 9 s,
    // 960,000 give 11 s.
    return std::chrono::seconds(8 + samples / 320000);
}

void emit_to_main(platform::EventSink& events, std::string_view event) {
    try {
        // Exceptions from the sink are swallowed, so a failed refresh after the paste never
        // reaches finish_dictation's error path.
        events.emit_to("main", event, "null");
    } catch (...) {
        // The main window only refreshes its view; the dictation is done.
    }
}

namespace {

// Clears the busy flag however the task ends.
struct ClearBusy {
    std::shared_ptr<std::atomic<bool>> flag;
    ~ClearBusy() {
        if (flag) flag->store(false, std::memory_order_release);
    }
};

bool within_silence(const std::vector<float>& samples) {
    // True when every sample's magnitude is at most silence_peak, and also for an empty recording.
    return std::none_of(samples.begin(), samples.end(), [](float x) { return std::abs(x) > silence_peak; });
}

// The transcript the live segmenter produced, or nullopt when the batch pass
// must take over.
std::optional<std::string> live_transcript(const FinishServices& svc, const LogLine& log, FinishJob& job,
                                           std::chrono::steady_clock::time_point deadline) {
    // The deadline is on svc.now's clock, because finish_dictation derives it from that clock's
    // start time.
    const bool ended = svc.wait_segmenter ? svc.wait_segmenter(job.segmenter, deadline)
                                          : job.segmenter.wait_until(deadline);
    if (!ended) {
        log("stream", "timed out; falling back to batch transcription");
        return std::nullopt;
    }
    stream::SegmenterOutcome outcome;
    try {
        outcome = job.segmenter.get();
    } catch (...) {
        return std::nullopt;  // ended without an answer
    }
    if (outcome.error) {
        log("stream", "falling back to batch transcription: " + common::error_chain(outcome.error));
        return std::nullopt;
    }
    // Only the blank check trims here; the untrimmed text is returned and trimmed later, together
    // with any batch result.
    if (!common::trim_unicode(outcome.text).empty()) return std::move(outcome.text);
    // Blank text over a recording that never rose past silence_peak is accepted as an empty
    // transcript, so silence skips the batch pass.
    if (within_silence(job.samples)) return std::string();
    return std::nullopt;
}

}  // namespace

void finish_dictation(const FinishServices& svc, FinishJob job) {
    // Declared first, so its destructor runs after every other local, on each return and when an
    // exception leaves the function.
    ClearBusy clear_busy{job.busy};
    const LogLine log = svc.log ? svc.log : LogLine(common::log_line);
    const SteadyClock now = svc.now ? svc.now : SteadyClock(std::chrono::steady_clock::now);
    const std::function<std::uint64_t()> now_ms = svc.now_ms ? svc.now_ms : usage::now_millis;
    platform::EventSink& events = *svc.events;

    // Too short to transcribe: the segmenter is cancelled rather than awaited, and the HUD is
    // hidden without an error.
    if (job.samples.size() < min_finish_samples) {
        job.segmenter.cancel();
        emit_hud(events, {HudState::hidden, ""});
        return;
    }
    emit_hud(events, {HudState::thinking, ""});
    const settings::Settings settings = svc.state.settings_snapshot();
    const auto started = now();

    try {
        std::optional<std::string> transcript =
            live_transcript(svc, log, job, started + segmenter_wait_limit(job.samples.size()));
        if (!transcript) {
            // Nobody waits for the live segments now: their passes must not
            // hold up the batch pass. The segmenter itself is let go, not
            // cancelled: it ends by itself and nobody hears it.
            job.segmenter.end_passes();
            job.segmenter = stream::SegmenterHandle();
            transcript = batch_transcribe(svc.runtime, svc.transcribe, settings, job.samples);
        }

        settings::DictionaryResult final_text =
            settings::apply_dictionary(settings, common::trim_unicode(*transcript));
        if (final_text.text.empty()) {
            emit_hud(events, {HudState::error, "Didn't catch that"});
            return;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
        // A clock that runs backwards gives 0, and a huge gap saturates at the largest 32-bit
        // value instead of wrapping.
        const auto latency_ms = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(elapsed, 0, std::numeric_limits<std::uint32_t>::max()));
        log("controller", "text ready " + std::to_string(latency_ms) + " ms after release");

        const bool cloud = stt::cloud_in_use(settings, svc.backend_configured, svc.usage_snapshot(), now_ms());
        history::Dictation record;
        record.at = now_ms();
        record.words = common::count_words(final_text.text);
        record.audio_secs = static_cast<float>(job.samples.size()) / 16000.0f;
        record.latency_ms = latency_ms;
        record.app = std::move(job.app);
        record.provider = cloud ? "sarvam" : "local";
        record.polished = false;
        record.dictionary_fixes = final_text.fixes;
        // With history saving off, the entry and its counts are still kept, but its text is empty.
        record.text = settings.save_history ? final_text.text : std::string();

        // Waits for the paste to return, so done is shown and the entry is recorded only after the
        // text was placed.
        svc.runtime.spawn_blocking([paste = svc.paste, text = final_text.text] { paste(text); }).get();

        emit_hud(events, {HudState::done, ""});
        {
            std::lock_guard lock(svc.state.history_lock);
            auto& entries = svc.state.history.entries;
            entries.push_back(std::move(record));
            // Oldest entries go first: with 5,001 entries and a limit of 5,000, the first one is
            // erased.
            if (entries.size() > history::max_entries) {
                entries.erase(entries.begin(),
                              entries.end() - static_cast<std::ptrdiff_t>(history::max_entries));
            }
            try {
                history::write_history(svc.state.history);
            } catch (...) {
                log("history", common::error_chain(std::current_exception()));
            }
        }
        emit_to_main(events, "history-changed");
    } catch (const std::exception& e) {
        log("controller", "dictation failed: " + common::error_chain(std::current_exception()));
        emit_hud(events, {HudState::error, e.what()});
    }
}

}  // namespace quillora::controller
