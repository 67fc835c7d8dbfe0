// The time from the release of the dictation key to the finished text, on the
// real transcription dispatch and on-device engine (see dictation_rig.h),
// over a 20 s dictation of four spoken sentences with pauses:
//   live       the dictation played into the live segmenter in real time, so
//              the sentences before the last pause were transcribed while it
//              was spoken;
//   batch      a segmenter that gave up, so the whole recording is
//              transcribed after the release;
//   abandoned  the dictation handed to the live segmenter all at once (its
//              segment passes queue up, as when passes fall behind on a busy
//              machine) and finishing giving up on it at the release: the
//              batch pass must not wait behind the abandoned passes.
// Rounds alternate the three; each figure is given as min, median and max.
// Run by hand: controller_release_bench [rounds, default 5]

#include "dictation_rig.h"
#include "spread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace quillora;

using bench::Spread;
using bench::spread;

void print(const char* name, const std::vector<double>& v) {
    const Spread s = spread(v);
    std::printf("%-10s min %.3f s, median %.3f s, max %.3f s\n", name, s.min, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bench::DictationRig rig;
    std::printf("dictation: %.1f s of speech, four sentences with pauses\n", static_cast<double>(rig.audio().size()) / 16000.0);

    auto report = [&](const char* name, double seconds) {
        std::printf("  %-9s %.3f s, text \"%s\"\n", name, seconds, rig.pasted().c_str());
        for (const auto& line : rig.fallback_lines()) std::printf("    %s\n", line.c_str());
    };

    std::vector<double> live, batch, abandoned, behind;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);

        live.push_back(rig.finish(rig.record(1.0)));
        report("live", live.back());

        stream::SegmenterHandle gave_up(
            rig.runtime().spawn([]() -> stream::SegmenterOutcome { throw stream::SegmenterCancelled(); }));
        gave_up.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        batch.push_back(rig.finish(std::move(gave_up)));
        report("batch", batch.back());

        rig.finishing().wait_segmenter = [](stream::SegmenterHandle&, std::chrono::steady_clock::time_point) {
            return false;  // the time limit has passed
        };
        abandoned.push_back(rig.finish(rig.record(0.0)));
        rig.finishing().wait_segmenter = nullptr;
        report("abandoned", abandoned.back());
        behind.push_back(abandoned.back() / batch.back());
        // Whatever the abandoned segmenter still runs must not slow the next round.
        rig.wait_for_passes();
    }

    print("live", live);
    print("batch", batch);
    print("abandoned", abandoned);
    const Spread ratio = spread(behind);
    std::printf("batch after an abandoned live pass / batch, round by round: min %.2f, median %.2f, max %.2f\n",
                ratio.min, ratio.median, ratio.max);
    const double l = spread(live).median, b = spread(batch).median;
    std::printf("release to text (median of %d): live segmentation %.3f s, batch %.3f s; batch/live = %.2f\n", rounds,
                l, b, b / l);
    return 0;
}
