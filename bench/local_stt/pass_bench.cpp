// One on-device pass (model load included) against whisper.cpp's own
// command-line program on the same generated model, the same audio and the
// same decoding parameters. Prints both times and their ratio; run by hand:
//   build/bench/local_stt/local_stt_pass_bench [seconds of audio, default 3] [runs, default 1]
// Random weights make the decoder run to its token limit with every
// temperature fallback, so one run takes a minute or more.

#include "local_stt/engine.h"
#include "local_stt/text.h"
#include "local_stt/whisper_cpp.h"
#include "local_stt/whisper_test_model.h"
#include "settings/settings.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace quillora;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Speech-like test audio: a few drifting tones over soft noise, as 16-bit PCM.
std::vector<std::int16_t> make_audio(double seconds) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    const auto n = static_cast<std::size_t>(seconds * 16000);
    std::vector<std::int16_t> pcm(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = 0.2 * std::sin(2 * M_PI * (180 + 40 * std::sin(t * 3)) * t) + 0.1 * std::sin(2 * M_PI * 720 * t) +
                   noise(rng);
        v *= 0.5 + 0.5 * std::sin(t * 5);
        pcm[i] = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
    }
    return pcm;
}

void write_wav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(pcm.data()), data);
}

// Runs the program with its output discarded; answers the wall time.
double run_cli(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "whisper-cli failed (status %d)\n", status);
        std::exit(1);
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double audio_secs = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    char tmpl[] = "/tmp/quillora-pass-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path models = dir / "models";
    fs::create_directories(models);
    std::printf("writing a base-sized model with random weights...\n");
    test::write_whisper_model(models / "ggml-base.bin", test::base_model_dims(), test::Weights::random);

    const auto pcm = make_audio(audio_secs);
    write_wav(dir / "audio.wav", pcm);
    std::vector<float> samples(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;

    const unsigned processors = std::thread::hardware_concurrency();
    const int threads = local_stt::pass_threads(processors);
    const int audio_ctx = local_stt::fast_audio_ctx(local_stt::padded_samples(samples).size());
    local_stt::silence_whisper_logs();

    std::vector<double> ours, ours_pass, theirs;
    std::string text;
    for (int r = 0; r < runs; ++r) {
        auto engine = std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend(),
                                                            local_stt::system_total_ram_gb, processors);
        engine->set_models_dir(models);
        const auto start = Clock::now();
        engine->model_cache_get("base");
        const auto loaded = Clock::now();
        text = engine->run_whisper("base", samples, "en", {}, true);
        ours.push_back(seconds_since(start));
        ours_pass.push_back(seconds_since(loaded));

        theirs.push_back(run_cli({QUILLORA_WHISPER_CLI, "-m", (models / "ggml-base.bin").string(), "-f",
                                  (dir / "audio.wav").string(), "-l", "en", "-t", std::to_string(threads), "-bo", "1",
                                  "-ac", std::to_string(audio_ctx), "-et", "2.4", "-lpt", "-1", "-nth", "0.6", "-fa",
                                  "-ng", "-np"}));
        std::printf("run %d: quillora %.3f s (pass %.3f s), whisper-cli %.3f s\n", r + 1, ours.back(),
                    ours_pass.back(), theirs.back());
    }
    fs::remove_all(dir);

    std::printf("audio %.1f s, %d threads, audio context %d, text length %zu\n", audio_secs, threads, audio_ctx,
                text.size());
    std::printf("median: quillora load+pass %.3f s, whisper-cli %.3f s, ratio %.3f\n", median(ours), median(theirs),
                median(ours) / median(theirs));
    return 0;
}
