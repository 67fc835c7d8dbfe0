// The memory of one process over many dictations: each one a 20 s dictation
// of four spoken sentences, played into the live segmenter and finished as
// the program does it, on the real transcription dispatch and on-device
// engine (see dictation_rig.h). The resident size after the first dictation
// is the anchor; passes that each keep their own buffers, or freed buffers
// kept by the threads that used them, make it grow with every dictation.
// Run by hand: controller_memory_bench [dictations, default 20]
//   [speed, default 4: the dictation is played at 4 times real time]

#include "dictation_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    using namespace quillora;
    const int dictations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const double speed = argc > 2 ? std::atof(argv[2]) : 4.0;
    bench::DictationRig rig;
    std::printf("dictation: %.1f s of speech, four sentences with pauses, played at %.1f times real time\n",
                static_cast<double>(rig.audio().size()) / 16000.0, speed);
    std::printf("model loaded: %.0f MiB\n", bench::resident_mib());

    double first = 0.0, last = 0.0;
    for (int d = 1; d <= dictations; ++d) {
        const double seconds = rig.finish(rig.record(speed));
        rig.wait_for_passes();
        last = bench::resident_mib();
        if (d == 1) first = last;
        std::printf("dictation %d: %.3f s to text \"%s\", resident %.0f MiB, peak %.0f MiB\n", d, seconds,
                    rig.pasted().c_str(), last, bench::peak_resident_mib());
        for (const auto& line : rig.fallback_lines()) std::printf("  %s\n", line.c_str());
    }
    std::printf("growth: %.2f times the first\n", last / first);
    std::printf("rss: after 1 dictation %.0f MiB, after %d dictations %.0f MiB\n", first, dictations, last);
    return 0;
}
