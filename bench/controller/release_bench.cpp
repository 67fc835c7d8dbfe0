// The time from the release of the dictation key to the finished text, with
// live segmentation (the segments before the last pause were transcribed
// while the user spoke) against a batch pass over the same recording, as a
// ratio. The dictation is espeak-ng speech with pauses, played into the live
// segmenter in real time; both paths run finish_dictation with the real
// transcription dispatch and the on-device engine on a generated model of
// the `base` model's dimensions (random weights: the text is noise, the
// compute is real). Run by hand: controller_release_bench [rounds] [seed];
// QUILLORA_BENCH_TRACE=1 prints every transcription with its length and time.
// Generated weights decode noise of arbitrary length, which can swamp the
// encoder's cost; QUILLORA_BENCH_MODEL=<a ggml-base.bin you already have>
// runs the same comparison on that file instead.

#include "auth/accounts.h"
#include "common/http_client.h"
#include "controller/finish.h"
#include "controller/wiring.h"
#include "local_stt/engine.h"
#include "local_stt/whisper_cpp.h"
#include "stream/live_segmenter.h"
#include "usage/usage.h"
#include "local_stt/whisper_test_model.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace quillora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
    run_program({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                 raw.string()});
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples(fs::file_size(raw) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

class NoEvents : public platform::EventSink {
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void emit_all(std::string_view, std::string) override {}
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path dir = fs::temp_directory_path() / ("quillora-release-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "models");

    const std::vector<std::string> phrases = {
        "Please send the quarterly report to the whole team by Friday morning.",
        "Remember to attach the updated budget figures and the hiring plan.",
        "We can discuss the remaining questions at the next weekly meeting.",
        "Thanks again for all your help with the project this month.",
    };
    std::vector<float> audio(8000, 0.0f);
    for (const auto& phrase : phrases) {
        const std::vector<float> spoken = speak(dir, phrase);
        audio.insert(audio.end(), spoken.begin(), spoken.end());
        audio.insert(audio.end(), 12800, 0.0f);  // a 0.8 s pause
    }
    std::printf("dictation: %.1f s of speech with %zu pauses\n", audio.size() / 16000.0, phrases.size());

    local_stt::silence_whisper_logs();
    const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::atoi(argv[2]) : 7);
    if (const char* model = std::getenv("QUILLORA_BENCH_MODEL")) {
        fs::create_symlink(fs::absolute(model), dir / "models" / "ggml-base.bin");
    } else {
        test::write_whisper_model(dir / "models" / "ggml-base.bin", test::base_model_dims(), test::Weights::random,
                                  seed);
    }

    common::Runtime runtime;
    auth::Accounts accounts(auth::BackendConfig{});
    usage::UsageCache usage;
    auto local = std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend());
    local->set_models_dir(dir / "models");
    stt::Engines engines{runtime, accounts, usage, *local};

    state::AppState state;
    state.http = std::make_shared<common::HttpClient>();
    state.history.path = dir / "history.json";
    state.settings.stt_provider = settings::SttProvider::local;
    state.settings.local_model = "base";
    local->preload_model("base");

    auto events = std::make_shared<NoEvents>();
    // The finishing task's own lines ("[stream] timed out; ...") tell when the
    // live path fell back to a batch pass after all.
    std::mutex log_lock;
    std::vector<std::string> lines;
    auto log = [&](std::string_view module, std::string_view text) {
        std::lock_guard lock(log_lock);
        lines.push_back("[" + std::string(module) + "] " + std::string(text));
    };
    stream::Transcriber transcribe = controller::make_transcriber(state, engines);
    if (std::getenv("QUILLORA_BENCH_TRACE")) {
        transcribe = [real = transcribe](std::vector<float> samples, const settings::Settings& s) {
            const auto started = Clock::now();
            const std::size_t n = samples.size();
            std::string text = real(std::move(samples), s);
            std::fprintf(stderr, "  pass over %.2f s of audio: %.3f s (waiting for the engine included), %zu bytes\n",
                         n / 16000.0, std::chrono::duration<double>(Clock::now() - started).count(), text.size());
            return text;
        };
    }
    controller::FinishServices finishing{state, runtime, events, transcribe,
                                         [](const std::string&) {}, [&usage] { return usage.snapshot(); },
                                         usage::now_millis, Clock::now, {}, log};
    auto busy = std::make_shared<std::atomic<bool>>(true);

    auto finish_seconds = [&](stream::SegmenterHandle segmenter) {
        const auto released = Clock::now();
        controller::finish_dictation(finishing, {busy, "", audio, std::move(segmenter)});
        return std::chrono::duration<double>(Clock::now() - released).count();
    };

    std::vector<double> live, batch;
    for (int round = 0; round < rounds; ++round) {
        // Live: the recording arrives in 100 ms chunks as it is spoken.
        stream::ChunkChannel channel = stream::chunk_channel();
        stream::SegmenterHandle segmenter =
            stream::live_segmenter(runtime, events, state.settings_snapshot(), finishing.transcribe,
                                   std::move(channel.receive));
        const auto start = Clock::now();
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (at / 1600 + 1)));
            const std::size_t end = std::min(audio.size(), at + 1600);
            channel.send(std::vector<float>(audio.begin() + at, audio.begin() + end));
        }
        channel.send = nullptr;  // the key is released
        live.push_back(finish_seconds(std::move(segmenter)));

        // Batch: a segmenter that gave up, so the whole recording is transcribed now.
        stream::SegmenterHandle none(runtime.spawn([]() -> stream::SegmenterOutcome { throw stream::SegmenterCancelled(); }));
        none.wait_until(Clock::now() + std::chrono::seconds(10));
        batch.push_back(finish_seconds(std::move(none)));
        std::printf("round %d: live %.3f s, batch %.3f s\n", round + 1, live.back(), batch.back());
        std::lock_guard lock(log_lock);
        for (const auto& line : lines)
            if (line.rfind("[stream]", 0) == 0) std::printf("  %s\n", line.c_str());
        lines.clear();
    }
    const double l = median(live), b = median(batch);
    std::printf("release to text (median of %d): live segmentation %.3f s, batch %.3f s; batch/live = %.2f\n", rounds,
                l, b, b / l);
    fs::remove_all(dir);
    return 0;
}
