// One on-device pass (model load included) against whisper.cpp's own
// command-line program on the same model, the same audio and the same
// decoding: greedy, one candidate, the same thresholds, audio context and
// thread count. The two run in turn, A B, B A, ..., and each figure is given
// as min, median and max, with the ratio taken pair by pair. The model is a
// generated one of the `base` model's dimensions that decodes a fixed text
// (every layer's compute is real; the decoder runs a few steps, as on short
// speech); QUILLORA_BENCH_MODEL=<a ggml-base.bin you already have> uses that
// file instead. Run by hand:
//   build/bench/local_stt/local_stt_pass_bench [seconds of audio, default 5] [rounds, default 5]

#include "local_stt/engine.h"
#include "local_stt/text.h"
#include "local_stt/whisper_cpp.h"
#include "local_stt/whisper_test_model.h"
#include "spread.h"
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
#include <thread>
#include <tuple>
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

// Runs the program with its output in `out` and its diagnostics discarded;
// answers the wall time.
double run_cli(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int text = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        dup2(text, 1);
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

using bench::Spread;
using bench::spread;

void print(const char* name, const std::vector<double>& v, const char* unit) {
    const Spread s = spread(v);
    std::printf("%-22s min %.3f%s, median %.3f%s, max %.3f%s\n", name, s.min, unit, s.median, unit, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    const double audio_secs = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    char tmpl[] = "/tmp/quillora-pass-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path models = dir / "models";
    fs::create_directories(models);
    if (const char* model = std::getenv("QUILLORA_BENCH_MODEL")) {
        fs::create_symlink(fs::absolute(model), models / "ggml-base.bin");
    } else {
        test::write_whisper_model(models / "ggml-base.bin", test::base_model_dims(), test::Weights::fixed_text);
    }

    const auto pcm = make_audio(audio_secs);
    write_wav(dir / "audio.wav", pcm);
    std::vector<float> samples(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;

    // Both get the thread count of an idle machine; the engine's own count
    // under load is local_stt_contention_bench's subject.
    const unsigned processors = local_stt::usable_processors();
    const int threads = local_stt::pass_threads(processors);
    const int audio_ctx = local_stt::fast_audio_ctx(local_stt::padded_samples(samples).size());
    local_stt::silence_whisper_logs();

    auto ours = [&] {
        auto engine = std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend(),
                                                            local_stt::system_total_ram_gb, processors,
                                                            [] { return 0u; });
        engine->set_models_dir(models);
        const auto start = Clock::now();
        engine->model_cache_get("base");
        const std::string text = engine->run_whisper("base", samples, "en", {}, true);
        const double t = seconds_since(start);
        return std::make_pair(t, text);
    };
    // The same decoding as the engine's: greedy (a beam of 1), best of 1, the
    // engine's thresholds and temperature steps, the fast pass's audio context.
    auto theirs = [&] {
        return run_cli({QUILLORA_WHISPER_CLI, "-m", (models / "ggml-base.bin").string(), "-f",
                        (dir / "audio.wav").string(), "-l", "en", "-t", std::to_string(threads), "-bs", "1", "-bo", "1",
                        "-ac", std::to_string(audio_ctx), "-tp", "0", "-tpi", "0.2", "-et", "2.4", "-lpt", "-1",
                        "-nth", "0.6", "-fa", "-ng", "-np"},
                       dir / "cli.txt");
    };
    // One unmeasured run of each, so both find the model in the page cache.
    ours();
    theirs();

    std::vector<double> quillora, cli, ratio;
    std::string text;
    for (int r = 0; r < rounds; ++r) {
        double a = 0, b = 0;
        if (r % 2 == 0) {
            std::tie(a, text) = ours();
            b = theirs();
        } else {
            b = theirs();
            std::tie(a, text) = ours();
        }
        quillora.push_back(a);
        cli.push_back(b);
        ratio.push_back(a / b);
        std::printf("round %d: quillora %.3f s, whisper-cli %.3f s, ratio %.3f\n", r + 1, a, b, a / b);
    }
    std::string cli_text, line;
    for (std::ifstream in(dir / "cli.txt"); std::getline(in, line);)
        if (!line.empty()) cli_text = line;
    fs::remove_all(dir);

    std::printf("audio %.1f s, %d threads, audio context %d\n", audio_secs, threads, audio_ctx);
    std::printf("quillora's text \"%s\"; whisper-cli's last line \"%s\"\n", text.c_str(), cli_text.c_str());
    print("quillora load+pass", quillora, " s");
    print("whisper-cli", cli, " s");
    print("quillora/whisper-cli", ratio, "");
    return 0;
}
