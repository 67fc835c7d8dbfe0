#pragma once
// The voice detector of live segmentation: it groups 16 kHz mono samples into
// 30 ms frames, tells voice from silence against an adaptive noise floor, and
// cuts the audio into segments at pauses, or at the quietest point of the
// last five seconds once a segment reaches 28 s. Pure arithmetic, no threads.
//
// All sums are single precision, added in sample order; the cut points are
// part of what the user sees (where words are split), so keep them exact.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillora::stream {

inline constexpr std::size_t frame_samples = 480;            // 30 ms
inline constexpr float min_threshold = 0.008f;               // RMS; also the first noise floor
inline constexpr float threshold_factor = 3.0f;
inline constexpr float noise_rate = 0.01f;
inline constexpr std::size_t leading_silence_limit = 9600;   // 0.6 s before any voice...
inline constexpr std::size_t leading_silence_keep = 4800;    // ...is cut back to its last 0.3 s
inline constexpr std::uint64_t pause_frames = 12;            // 360 ms of trailing silence ends a segment
inline constexpr std::uint64_t min_voiced_frames = 5;        // 150 ms of voice is worth transcribing
inline constexpr std::size_t min_pause_cut_samples = 16000;  // 1 s
inline constexpr std::size_t max_segment_samples = 448000;   // 28 s
inline constexpr std::size_t quiet_search_start = 368000;    // first window of the quiet-point search
inline constexpr std::size_t quiet_window = 800;
inline constexpr std::size_t quiet_windows = 100;

// RMS of `samples` (not empty): sqrt(sum of squares / count), all in f32.
float rms(std::span<const float> samples);
// Sum of squares in f32, in sample order.
float energy(std::span<const float> samples);

// The detector state of one dictation.
class VoiceSegmenter {
public:
    // Feeds one chunk of any length. Answers the segments cut while handling
    // it that have enough voice to be transcribed, in cut order; segments
    // with too little voice are dropped without a trace.
    std::vector<std::vector<float>> push(std::span<const float> chunk);

    // The audio has ended: the partial frame still pending joins the segment
    // unmeasured, and the whole segment is answered when it holds at least 5
    // voiced frames. The detector is empty afterwards.
    std::optional<std::vector<float>> finish();

    const std::vector<float>& pending() const { return pending_; }
    const std::vector<float>& segment() const { return segment_; }
    std::uint64_t voiced() const { return voiced_; }
    std::uint64_t silent() const { return silent_; }
    float noise() const { return noise_; }

private:
    // Handles one whole frame; answers the cut segment if one is kept.
    std::optional<std::vector<float>> frame(std::span<const float> frame);

    std::vector<float> pending_;  // fewer than 480 samples between chunks
    std::vector<float> segment_;
    std::uint64_t voiced_ = 0;
    std::uint64_t silent_ = 0;  // unvoiced frames since the last voiced one
    float noise_ = min_threshold;
};

// The live text, the segmenter's answer and the batch pass's answer: each
// text trimmed of Unicode white space, the empty ones dropped, the rest joined
// with one space.
std::string join_segment_texts(const std::vector<std::string>& texts);

}  // namespace quillora::stream
