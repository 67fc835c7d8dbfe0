// One on-device pass over a 5 s clip with four busy programs beside it,
// against the same pass on the machine as it is, in alternating rounds; each
// figure as min, median and max, the ratio busy/quiet taken pair by pair.
// Two engines take turns: one that always uses every logical processor (up
// to 8), as when the load is not looked at, and the engine as the program
// makes it, which leaves the processors that other programs keep busy alone.
// The busy programs are child processes that spin without pause. The model is
// a generated one of the `base` model's dimensions that decodes a fixed text
// (every layer's compute is real). Run by hand:
//   build/bench/local_stt/local_stt_contention_bench [rounds, default 5] [busy programs, default 4]

#include "local_stt/engine.h"
#include "local_stt/whisper_cpp.h"
#include "local_stt/whisper_test_model.h"
#include "spread.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::Spread;
using bench::spread;

void print(const std::string& name, const std::vector<double>& v, const char* unit) {
    const Spread s = spread(v);
    std::printf("%-30s min %.3f%s, median %.3f%s, max %.3f%s\n", name.c_str(), s.min, unit, s.median, unit, s.max,
                unit);
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// Child processes that spin until they are killed.
class BusyPrograms {
public:
    explicit BusyPrograms(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            children_.push_back(pid);
        }
        // Let the scheduler see them running before the pass starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~BusyPrograms() {
        for (const pid_t pid : children_) kill(pid, SIGKILL);
        for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyPrograms(const BusyPrograms&) = delete;
    BusyPrograms& operator=(const BusyPrograms&) = delete;

private:
    std::vector<pid_t> children_;
};

struct Engine {
    std::string name;
    std::shared_ptr<local_stt::LocalStt> engine;
    std::vector<double> quiet, busy, ratio;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int busy_programs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 4;

    char tmpl[] = "/tmp/quillora-contention-bench-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    fs::create_directories(dir / "models");
    test::write_whisper_model(dir / "models" / "ggml-base.bin", test::base_model_dims(), test::Weights::fixed_text);
    local_stt::silence_whisper_logs();

    std::vector<float> clip(5 * 16000);
    for (std::size_t i = 0; i < clip.size(); ++i)
        clip[i] = 0.2f * std::sin(static_cast<float>(i) * 0.07f) * std::sin(static_cast<float>(i) * 0.0003f);

    const unsigned processors = local_stt::usable_processors();
    std::vector<Engine> engines;
    engines.push_back({"every processor, load not looked at",
                       std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend(),
                                                             local_stt::system_total_ram_gb, processors,
                                                             [] { return 0u; }),
                       {}, {}, {}});
    engines.push_back({"the program's engine",
                       std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend()),
                       {}, {}, {}});
    for (Engine& e : engines) {
        e.engine->set_models_dir(dir / "models");
        e.engine->run_whisper("base", clip, "en", {}, true);  // loads the model; not measured
    }
    auto pass = [&](Engine& e) {
        const auto start = Clock::now();
        e.engine->run_whisper("base", clip, "en", {}, true);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };

    std::printf("%u processors, %d busy programs; load average at the start: %s\n", processors, busy_programs,
                loadavg().c_str());
    for (int r = 0; r < rounds; ++r) {
        for (Engine& e : engines) {
            double quiet = 0, busy = 0;
            int threads = 0;  // what the program's engine would take beside the busy programs
            if (r % 2 == 0) quiet = pass(e);
            {
                BusyPrograms loops(busy_programs);
                threads = local_stt::threads_for_pass(processors, local_stt::busy_processors());
                busy = pass(e);
            }
            if (r % 2 == 1) quiet = pass(e);
            e.quiet.push_back(quiet);
            e.busy.push_back(busy);
            e.ratio.push_back(busy / quiet);
            std::printf("round %d, %s: quiet %.3f s, busy %.3f s, busy/quiet %.2f (the load would leave %d threads)\n",
                        r + 1, e.name.c_str(), quiet, busy, busy / quiet, threads);
        }
    }
    fs::remove_all(dir);

    std::printf("load average at the end: %s\n", loadavg().c_str());
    for (const Engine& e : engines) {
        std::printf("%s:\n", e.name.c_str());
        print("  quiet", e.quiet, " s");
        print("  beside " + std::to_string(busy_programs) + " busy programs", e.busy, " s");
        print("  busy/quiet", e.ratio, "");
    }
    return 0;
}
