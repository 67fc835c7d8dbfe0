#pragma once
// From the device's own samples to the one form the rest of the program
// knows: 32-bit float, mono, 16,000 samples per second. Everything here runs
// on the capture layer's thread, one device callback at a time.
//
// The arithmetic is exact and fixed: single-precision sums in sample order
// starting from -0.0f, linear interpolation whose fraction is computed in 64
// bits and then narrowed, and a one-sample lag (at a whole read position the
// output is the input sample just before it). A given input therefore
// converts to the same bits on every machine and in every build; the library
// is compiled without fused multiply-adds for that reason.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quillora::audio {

// The output rate of every capture.
inline constexpr double output_rate = 16000.0;

// The RMS of the latest chunk, 0.0 before the first. Written by the capture
// thread and read by the level meter without a lock; a reader sees either
// the old or the new value.
class LevelCell {
public:
    void store(float level) noexcept { value_.store(level, std::memory_order_relaxed); }
    float load() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<float> value_{0.0f};
};

// Receives every non-empty chunk of a capture on the capture thread. It is
// owned by the capture and destroyed after its last call, when the
// Microphone is released; it must not block.
using SampleSink = std::function<void(std::span<const float> chunk)>;

// A list of samples under its own lock, filled by a sink and emptied by its
// owner after the Microphone was released.
struct SampleBuffer {
    std::mutex lock;
    std::vector<float> samples;
};

// The largest absolute sample value seen, 0.0 at first.
struct PeakCell {
    std::mutex lock;
    float peak = 0.0f;
};

// Hands a copy of a chunk to the live segmenter. It must never wait, and drop
// the chunk silently when the receiver is gone. It is destroyed with the sink,
// so a channel sender it owns closes when the capture ends.
using ChunkSender = std::function<void(std::vector<float> chunk)>;

// Appends every chunk to `buffer`, then sends a copy through `send_chunk`.
SampleSink recording_sink(std::shared_ptr<SampleBuffer> buffer, ChunkSender send_chunk);
// Appends every chunk to `buffer`.
SampleSink test_recording_sink(std::shared_ptr<SampleBuffer> buffer);
// Raises `peak` to the largest absolute value of each chunk; NaN never wins.
SampleSink peak_meter_sink(std::shared_ptr<PeakCell> peak);

// What the device callback carries from one call to the next.
struct CaptureState {
    CaptureState(std::uint32_t sample_rate, std::uint16_t channels, std::shared_ptr<LevelCell> level,
                 SampleSink sink);

    std::vector<float> mono;    // this call's mono input; cleared, never shrunk
    std::vector<float> output;  // this call's 16 kHz output; cleared, never shrunk
    std::shared_ptr<LevelCell> level;
    SampleSink sink;
    double step;             // device rate / 16,000
    double position = 0.0;   // read position in input samples, relative to this call's first
    float last = 0.0f;       // the previous call's last mono input sample
    std::uint16_t channels;  // at least 1
};

// The device callback for each accepted format: mixes the interleaved
// `samples` down to mono (a trailing partial frame is still divided by the
// full channel count), then runs resample_and_level.
void on_input_frames(CaptureState& state, std::span<const float> samples);
void on_input_frames(CaptureState& state, std::span<const std::int16_t> samples);
void on_input_frames(CaptureState& state, std::span<const std::int32_t> samples);
void on_input_frames(CaptureState& state, std::span<const std::uint16_t> samples);

// Resamples `state.mono` to 16 kHz into `state.output`, stores the output's
// RMS into the level cell and then calls the sink. A call that yields no
// output touches neither the level nor the sink.
void resample_and_level(CaptureState& state);

}  // namespace quillora::audio
