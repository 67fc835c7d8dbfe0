/*
 * Builds the shared rig for the dictation benchmarks: espeak-ng and sox turn four sentences into
 * 16 kHz mono floats inside a per-process scratch directory, and the on-device engine loads a
 * model placed there, either generated or symlinked. It also wires a FinishServices whose
 * transcribe step is wrapped to count the passes in progress. record feeds the audio to a fresh
 * live segmenter, finish times finish_dictation, and wait_for_passes polls the shared counter
 * until it drops to zero. The paste and log callbacks write pasted_ and lines_ under lock_, and
 * pasted and fallback_lines read them back under the same lock.
 */
#include "dictation_rig.h"

#include "common/http_client.h"
#include "controller/wiring.h"
#include "local_stt/whisper_cpp.h"
#include "local_stt/whisper_test_model.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillora::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes the arguments by value so data() yields the mutable char* that posix_spawnp needs; the
// strings must stay alive until the spawn returns. It searches PATH, waits for the child, and
// throws unless the child exited with status 0.
void run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// One phrase spoken by espeak-ng, as 16 kHz mono floats.
std::vector<float> speak(const fs::path& dir, const std::string& text) {
    const fs::path wav = dir / "phrase.wav";
    const fs::path raw = dir / "phrase.f32";
    run_program({"espeak-ng", "-v", "en", "-s", "150", "-w", wav.string(), text});
    // Converts the WAV to raw 32-bit float, 16 kHz, one channel, which is the layout the read
    // below assumes.
    run_program({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                 raw.string()});
    std::ifstream in(raw, std::ios::binary);
    // The sample count is the byte size divided by four; any trailing partial sample is dropped.
    std::vector<float> samples(fs::file_size(raw) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

class NoEvents : public platform::EventSink {
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void emit_all(std::string_view, std::string) override {}
};

fs::path scratch_dir() {
    // The pid suffix keeps benchmark processes that run at the same time out of each other's
    // directories.
    const fs::path dir = fs::temp_directory_path() / ("quillora-dictation-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "models");
    return dir;
}

double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;  // kB
    return 0.0;
}

}  // namespace

std::vector<float> spoken_dictation(const fs::path& scratch) {
    const std::vector<std::string> phrases = {
        "Please send the quarterly report to the whole team by Friday morning.",
        "Remember to attach the updated budget figures and the hiring plan.",
        "We can discuss the remaining questions at the next weekly meeting.",
        "Thanks again for all your help with the project this month.",
    };
    // 8000 zeros are 0.5 s of leading silence at 16 kHz.
    std::vector<float> audio(8000, 0.0f);
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const std::vector<float> spoken = speak(scratch, phrases[i]);
        audio.insert(audio.end(), spoken.begin(), spoken.end());
        // A 0.8 s pause between sentences; the key is let go 0.3 s after the
        // last word, before a pause could end the last segment.
        audio.insert(audio.end(), i + 1 < phrases.size() ? 12800 : 4800, 0.0f);
    }
    return audio;
}

// Members are initialised in declaration order, so runtime_, accounts_, usage_ and local_ exist
// before engines_ binds them, and state_ and engines_ exist before finishing_.
DictationRig::DictationRig()
    : dir_(scratch_dir()),
      audio_(spoken_dictation(dir_)),
      accounts_(auth::BackendConfig{}),
      local_(std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend())),
      engines_{runtime_, accounts_, usage_, *local_},
      events_(std::make_shared<NoEvents>()),
      finishing_{state_, runtime_, events_, controller::make_transcriber(state_, engines_), {}, {},
                 usage::now_millis, std::chrono::steady_clock::now, {}, {}} {
    local_stt::silence_whisper_logs();
    if (const char* model = std::getenv("QUILLORA_BENCH_MODEL"))
        fs::create_symlink(fs::absolute(model), dir_ / "models" / "ggml-base.bin");
    else
        test::write_whisper_model(dir_ / "models" / "ggml-base.bin", test::base_model_dims(),
                                  test::Weights::fixed_text);
    local_->set_models_dir(dir_ / "models");

    state_.http = std::make_shared<common::HttpClient>();
    state_.history.path = dir_ / "history.json";
    state_.settings.stt_provider = settings::SttProvider::local;
    state_.settings.local_model = "base";
    // Preloading keeps the model load out of the first dictation's timings.
    local_->preload_model("base");

    // Counts the transcriptions in progress; QUILLORA_BENCH_TRACE=1 prints each one.
    finishing_.transcribe = [real = finishing_.transcribe, running = running_,
                             trace = std::getenv("QUILLORA_BENCH_TRACE") != nullptr](
                                std::vector<float> samples, const settings::Settings& s,
                                const common::CancelToken& cancel) {
        // The counter rises on entry and falls on every exit, exceptions included, so
        // wait_for_passes also covers passes still waiting for the engine.
        struct Count {
            std::atomic<int>& n;
            explicit Count(std::atomic<int>& c) : n(c) { ++n; }
            ~Count() { --n; }
        } count(*running);
        const auto started = Clock::now();
        // The duration is taken before samples is moved into real.
        const double audio = static_cast<double>(samples.size()) / 16000.0;
        try {
            std::string text = real(std::move(samples), s, cancel);
            if (trace)
                std::fprintf(stderr, "  pass over %.2f s of audio: %.3f s (waiting for the engine included)\n",
                             audio, std::chrono::duration<double>(Clock::now() - started).count());
            return text;
        } catch (const local_stt::PassCancelled&) {
            if (trace)
                std::fprintf(stderr, "  pass over %.2f s of audio: cancelled after %.3f s\n", audio,
                             std::chrono::duration<double>(Clock::now() - started).count());
            // Rethrowing lets the caller still see the cancellation.
            throw;
        }
    };
    finishing_.paste = [this](const std::string& text) {
        std::lock_guard lock(lock_);
        pasted_ = text;
    };
    finishing_.usage_snapshot = [this] { return usage_.snapshot(); };
    finishing_.log = [this](std::string_view module, std::string_view text) {
        std::lock_guard lock(lock_);
        lines_.push_back("[" + std::string(module) + "] " + std::string(text));
    };
}

DictationRig::~DictationRig() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

stream::SegmenterHandle DictationRig::record(double speed) {
    stream::ChunkChannel channel = stream::chunk_channel();
    stream::SegmenterHandle segmenter = stream::live_segmenter(runtime_, events_, state_.settings_snapshot(),
                                                               finishing_.transcribe, std::move(channel.receive));
    const auto start = Clock::now();
    // 1600 samples are 100 ms at 16 kHz; the last chunk may be shorter.
    for (std::size_t at = 0; at < audio_.size(); at += 1600) {
        // Deadlines are absolute from start, so slow sends do not add up. At speed 4, chunk k goes
        // out at (k+1)·25 ms; at speed 0 there is no sleep.
        if (speed > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(
                                                      100'000.0 * static_cast<double>(at / 1600 + 1) / speed)));
        const std::size_t end = std::min(audio_.size(), at + 1600);
        channel.send(std::vector<float>(audio_.begin() + static_cast<std::ptrdiff_t>(at),
                                        audio_.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return segmenter;  // the channel's sender goes here: the key is released
}

double DictationRig::finish(stream::SegmenterHandle segmenter) {
    {
        std::lock_guard lock(lock_);
        // Clearing first means pasted() reports only this finish, or "" if nothing was pasted.
        pasted_.clear();
    }
    auto busy = std::make_shared<std::atomic<bool>>(true);
    const auto released = Clock::now();
    // The clock runs from just before the call until finish_dictation returns, so it covers the
    // wait on the segmenter and any batch pass.
    controller::finish_dictation(finishing_, {busy, "", audio_, std::move(segmenter)});
    return std::chrono::duration<double>(Clock::now() - released).count();
}

void DictationRig::wait_for_passes() {
    while (running_->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string DictationRig::pasted() {
    std::lock_guard lock(lock_);
    return pasted_;
}

std::vector<std::string> DictationRig::fallback_lines() {
    std::lock_guard lock(lock_);
    std::vector<std::string> stream_lines;
    for (const auto& line : lines_)
        if (line.rfind("[stream]", 0) == 0) stream_lines.push_back(line);
    // Every collected line is dropped, including those that are not "[stream]" lines, so the next
    // call sees only newer lines.
    lines_.clear();
    return stream_lines;
}

// VmRSS is the current resident size; VmHWM is its high-water mark.
double resident_mib() { return status_mib("VmRSS"); }
double peak_resident_mib() { return status_mib("VmHWM"); }

}  // namespace quillora::bench
