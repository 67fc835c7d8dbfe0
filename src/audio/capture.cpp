/*
 * Turns each device callback's interleaved samples into 16 kHz mono float chunks. Each sample type
 * is scaled to float and each frame averaged, then resample_and_level interpolates across call
 * boundaries. It uses the position and last sample kept in CaptureState between calls. Each
 * non-empty result sets the RMS level and goes to one sink. The sinks append to a locked buffer,
 * also forward a copy, or track the largest absolute value.
 */
#include "audio/capture.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace quillora::audio {

namespace {

// Exact powers of two, so each conversion rounds at most once (I32 when it
// becomes a float).
constexpr float two_pow_minus_15 = 1.0f / 32768.0f;
constexpr float two_pow_minus_31 = 1.0f / 2147483648.0f;

inline float to_float(float x) { return x; }
inline float to_float(std::int16_t x) { return static_cast<float>(x) * two_pow_minus_15; }
inline float to_float(std::int32_t x) { return static_cast<float>(x) * two_pow_minus_31; }
// The 32768 offset comes first, so 0 maps to -1.0, 32768 to 0.0 and 65535 to 32767/32768.
inline float to_float(std::uint16_t x) {
    return static_cast<float>(static_cast<std::int32_t>(x) - 32768) * two_pow_minus_15;
}

template <class T>
void mix_and_resample(CaptureState& state, std::span<const T> samples) {
    state.mono.clear();
    const std::size_t channels = state.channels;
    const float divisor = static_cast<float>(state.channels);
    // Stepping by the channel count groups interleaved samples into frames. For stereo [0.2, 0.4,
    // 0.6] the output is 0.3, then 0.3 again from the partial frame, 0.6 / 2.
    for (std::size_t frame = 0; frame < samples.size(); frame += channels) {
        const std::size_t end = frame + channels < samples.size() ? frame + channels : samples.size();
        float sum = -0.0f;
        for (std::size_t i = frame; i < end; ++i) sum += to_float(samples[i]);
        state.mono.push_back(sum / divisor);
    }
    resample_and_level(state);
}

}  // namespace

// step counts device samples per output sample: 48,000 Hz gives 3.0, one output per three inputs;
// 8,000 Hz gives 0.5, two outputs per input.
CaptureState::CaptureState(std::uint32_t sample_rate, std::uint16_t channel_count, std::shared_ptr<LevelCell> level_cell,
                           SampleSink sample_sink)
    : level(std::move(level_cell)),
      sink(std::move(sample_sink)),
      step(static_cast<double>(sample_rate) / output_rate),
      // A frame has at least one sample; zero would never advance.
      channels(channel_count == 0 ? 1 : channel_count) {}

void on_input_frames(CaptureState& state, std::span<const float> samples) { mix_and_resample(state, samples); }
void on_input_frames(CaptureState& state, std::span<const std::int16_t> samples) { mix_and_resample(state, samples); }
void on_input_frames(CaptureState& state, std::span<const std::int32_t> samples) { mix_and_resample(state, samples); }
void on_input_frames(CaptureState& state, std::span<const std::uint16_t> samples) { mix_and_resample(state, samples); }

void resample_and_level(CaptureState& state) {
    const std::vector<float>& x = state.mono;
    std::vector<float>& out = state.output;
    out.clear();
    const std::size_t n = x.size();
    if (n == 0) return;
    const double count = static_cast<double>(n);

    // The position carries into the next call: position 5.0 with 3 samples leaves 2.0.
    if (state.position >= count) {
        // The next read position lies beyond this whole call.
        state.position -= count;
        state.last = x[n - 1];
        return;
    }
    do {
        // At i == 0 the sample before is the previous call's last, which keeps interpolation
        // continuous across callbacks.
        const auto i = static_cast<std::size_t>(std::floor(state.position));
        const float before = i == 0 ? state.last : x[i - 1];
        const auto frac = static_cast<float>(state.position - static_cast<double>(i));
        // Position 2.25 gives x[1] + 0.25 * (x[2] - x[1]); a whole position returns x[i - 1].
        out.push_back((x[i] - before) * frac + before);
        state.position += state.step;
    } while (state.position < count);
    // Rebasing makes the position relative to the next call's first sample. With step 3.0 and 4
    // samples, reads fall at 0 and 3, and position 6 becomes 2.
    state.position -= count;
    state.last = x[n - 1];

    float sum = -0.0f;
    for (float y : out) sum += y * y;
    // out holds at least one sample here, because the do loop emits before testing, so the mean
    // never divides by zero.
    state.level->store(std::sqrt(sum / static_cast<float>(out.size())));
    state.sink(std::span<const float>(out));
}

SampleSink recording_sink(std::shared_ptr<SampleBuffer> buffer, ChunkSender send_chunk) {
    return [buffer = std::move(buffer), send_chunk = std::move(send_chunk)](std::span<const float> chunk) {
        {
            std::lock_guard lock(buffer->lock);
            buffer->samples.insert(buffer->samples.end(), chunk.begin(), chunk.end());
        }
        // The copy is made after the lock is released, so sending a chunk never holds the buffer
        // lock.
        send_chunk(std::vector<float>(chunk.begin(), chunk.end()));
    };
}

SampleSink test_recording_sink(std::shared_ptr<SampleBuffer> buffer) {
    return [buffer = std::move(buffer)](std::span<const float> chunk) {
        std::lock_guard lock(buffer->lock);
        buffer->samples.insert(buffer->samples.end(), chunk.begin(), chunk.end());
    };
}

SampleSink peak_meter_sink(std::shared_ptr<PeakCell> peak) {
    return [peak = std::move(peak)](std::span<const float> chunk) {
        float chunk_peak = 0.0f;
        for (float y : chunk) {
            const float a = std::fabs(y);
            if (a > chunk_peak) chunk_peak = a;  // false for NaN
        }
        std::lock_guard lock(peak->lock);
        // Only a larger value replaces the stored one, so the cell keeps the maximum over every
        // chunk it has seen.
        if (chunk_peak > peak->peak) peak->peak = chunk_peak;
    };
}

}  // namespace quillora::audio
