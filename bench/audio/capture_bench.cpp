// The device callback path on one core: interleaved 16-bit stereo at 48 kHz
// in 10 ms buffers, mixed down, resampled to 16 kHz, measured for its level
// and appended to a recording. "x_realtime" is seconds of audio handled per
// second of CPU time.

#include "audio/capture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using quillora::audio::CaptureState;
using quillora::audio::LevelCell;
using quillora::audio::SampleBuffer;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class T>
std::vector<T> speech_like(std::size_t frames, std::size_t channels, double scale) {
    std::vector<T> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            out.push_back(static_cast<T>(scale * (0.5 * std::sin(i * 0.031) + 0.2 * std::sin(i * 0.47 + c))));
    return out;
}

template <class T>
void run(benchmark::State& state, std::uint32_t rate, double scale) {
    const std::size_t frames = rate / 100;  // 10 ms per callback
    const std::vector<T> input = speech_like<T>(frames * 100, 2, scale);
    auto buffer = std::make_shared<SampleBuffer>();
    buffer->samples.reserve(1 << 20);
    CaptureState capture(rate, 2, std::make_shared<LevelCell>(), quillora::audio::test_recording_sink(buffer));
    std::size_t callback = 0;
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        const std::span<const T> samples(input.data() + (callback % 100) * frames * 2, frames * 2);
        quillora::audio::on_input_frames(capture, samples);
        if (++callback % 100 == 0) buffer->samples.clear();  // keeps the recording's memory warm and bounded
        benchmark::DoNotOptimize(capture.level->load());
    }
    const double cpu_seconds = thread_cpu_seconds() - cpu_start;
    state.counters["x_realtime"] = 0.01 * static_cast<double>(state.iterations()) / cpu_seconds;
}

void BM_I16Stereo48kHz(benchmark::State& state) { run<std::int16_t>(state, 48000, 32767.0); }
void BM_F32Stereo44_1kHz(benchmark::State& state) { run<float>(state, 44100, 1.0); }

}  // namespace

BENCHMARK(BM_I16Stereo48kHz);
BENCHMARK(BM_F32Stereo44_1kHz);
