#pragma once
// What the dictation benchmarks share: a dictation spoken by espeak-ng, the
// real transcription dispatch and on-device engine, and the finishing task
// wired to them, all in this process.
//
// The engine runs a generated model of the `base` model's dimensions whose
// every window decodes to a fixed text: every layer's compute is real and
// each pass answers words, so live segments count as heard, as they would
// with speech. QUILLORA_BENCH_MODEL=<a ggml-base.bin you already have> runs
// the same on that file instead.

#include "state/app_state.h"
#include "auth/accounts.h"
#include "common/runtime.h"
#include "controller/finish.h"
#include "local_stt/engine.h"
#include "stream/live_segmenter.h"
#include "stt/transcribe.h"
#include "usage/usage.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::bench {

// Four sentences with 0.8 s pauses between them, after 0.5 s of silence and
// followed by 0.3 s: about 20 s at 16 kHz mono.
std::vector<float> spoken_dictation(const std::filesystem::path& scratch);

class DictationRig {
public:
    DictationRig();
    ~DictationRig();
    DictationRig(const DictationRig&) = delete;
    DictationRig& operator=(const DictationRig&) = delete;

    const std::vector<float>& audio() const { return audio_; }
    controller::FinishServices& finishing() { return finishing_; }
    common::Runtime& runtime() { return runtime_; }

    // Plays the dictation into a new live segmenter, in 100 ms chunks at
    // `speed` times real time (0: all at once), and releases the key.
    stream::SegmenterHandle record(double speed);

    // finish_dictation over the dictation; answers the seconds from the
    // release to the pasted text.
    double finish(stream::SegmenterHandle segmenter);

    // Waits until no transcription of this rig runs or waits any more.
    void wait_for_passes();

    // What the last finish pasted ("" when nothing).
    std::string pasted();
    // The finishing task's "[stream] ..." lines since the last call.
    std::vector<std::string> fallback_lines();

private:
    std::filesystem::path dir_;
    std::vector<float> audio_;
    common::Runtime runtime_;
    auth::Accounts accounts_;
    usage::UsageCache usage_;
    std::shared_ptr<local_stt::LocalStt> local_;
    stt::Engines engines_;
    state::AppState state_;
    std::shared_ptr<platform::EventSink> events_;
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::string pasted_;
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
    controller::FinishServices finishing_;
};

// The resident and the peak memory of this process in MiB.
double resident_mib();
double peak_resident_mib();

}  // namespace quillora::bench
