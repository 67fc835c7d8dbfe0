/*
 * Cuts a dictation's audio into segments worth transcribing. push appends each chunk to pending_
 * and hands every whole 480-sample frame to frame, which adapts the noise floor, keeps the voiced
 * and silent frame counts, and cuts segment_ either at a pause or at the quietest point once it
 * reaches its size limit. finish flushes whatever remains. pending_, segment_, voiced_, silent_
 * and noise_ carry the state from one call to the next. join_segment_texts builds the joined text
 * from the segments' answers.
 */
#include "stream/segmenter.h"

#include "common/unicode.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace quillora::stream {

float energy(std::span<const float> samples) {
    float sum = 0.0f;
    for (float x : samples) sum += x * x;
    return sum;
}

float rms(std::span<const float> samples) {
    // The span must not be empty, because the sum is divided by its size.
    return std::sqrt(energy(samples) / static_cast<float>(samples.size()));
}

namespace {

// With the starting floor of 0.008 the threshold is 3 × 0.008 = 0.024. A floor of 0.002 would give
// 0.006, which is raised to the minimum of 0.008.
float threshold_for(float noise) { return std::max(threshold_factor * noise, min_threshold); }

// The voiced frames of `part`, measured from its start; the last frame may be
// shorter. `trailing_silent` receives the unvoiced frames after the last
// voiced one (all of them when none is voiced).
std::uint64_t count_voiced(std::span<const float> part, float threshold, std::uint64_t* trailing_silent) {
    std::uint64_t voiced = 0;
    std::uint64_t silent = 0;
    // A part of 1000 samples is measured as frames of 480, 480 and 40 samples.
    for (std::size_t at = 0; at < part.size(); at += frame_samples) {
        const std::size_t len = std::min(frame_samples, part.size() - at);
        if (rms(part.subspan(at, len)) > threshold) {
            ++voiced;
            silent = 0;
        } else {
            ++silent;
        }
    }
    if (trailing_silent) *trailing_silent = silent;
    return voiced;
}

// The middle of the quietest 800-sample window between 368,000 and 448,000;
// the earliest of equal windows wins, and 448,000 when none is below the
// largest finite float.
std::size_t quiet_point(std::span<const float> segment) {
    // The windows cover samples 368,000 to 448,000, so the segment must hold at least 448,000
    // samples. For example, if the quietest window is window 3, it starts at 370,400 and the cut
    // falls at 370,800.
    float best = FLT_MAX;
    std::size_t cut = max_segment_samples;
    for (std::size_t w = 0; w < quiet_windows; ++w) {
        const std::size_t start = quiet_search_start + w * quiet_window;
        const float e = energy(segment.subspan(start, quiet_window));
        if (e < best) {
            best = e;
            cut = start + quiet_window / 2;
        }
    }
    return cut;
}

}  // namespace

std::optional<std::vector<float>> VoiceSegmenter::frame(std::span<const float> frame) {
    const float level = rms(frame);
    // The threshold comes from the floor as it was before this frame, so the frame is judged
    // before it moves the floor.
    const float threshold = threshold_for(noise_);
    // The floor drops at once to any quieter level and rises by only 1% of the gap, and only on
    // frames at or below the threshold. For example, with a floor of 0.008 and a level of 0.018,
    // the new floor is 0.0081. Voiced frames leave the floor alone.
    if (noise_ > level) {
        noise_ = level;
    } else if (level <= threshold) {
        noise_ = noise_ + noise_rate * (level - noise_);
    }
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    if (level > threshold) {
        ++voiced_;
        silent_ = 0;
    } else {
        ++silent_;
    }
    // Before any voice, 21 frames (10,080 samples) exceed the limit and are cut back to their last
    // 4,800 samples.
    if (voiced_ == 0 && segment_.size() > leading_silence_limit) {
        segment_.erase(segment_.begin(), segment_.end() - static_cast<std::ptrdiff_t>(leading_silence_keep));
    }

    std::size_t cut = 0;
    if (silent_ >= pause_frames && voiced_ >= min_voiced_frames && segment_.size() >= min_pause_cut_samples) {
        // The middle of the trailing silence: its first half stays behind.
        cut = segment_.size() - static_cast<std::size_t>(silent_) * (frame_samples / 2);
    } else if (segment_.size() >= max_segment_samples) {
        cut = quiet_point(segment_);
    } else {
        return std::nullopt;
    }

    std::vector<float> rest(segment_.begin() + static_cast<std::ptrdiff_t>(cut), segment_.end());
    segment_.resize(cut);
    std::vector<float> cut_segment = std::move(segment_);
    segment_ = std::move(rest);

    // Both parts are re-measured in frames counted from their own starts, against the updated
    // floor. voiced_ and silent_ therefore describe only the remainder, and a cut segment with
    // fewer than 5 voiced frames on this recount is dropped.
    const float after = threshold_for(noise_);
    voiced_ = count_voiced(segment_, after, &silent_);
    if (count_voiced(cut_segment, after, nullptr) >= min_voiced_frames) return cut_segment;
    return std::nullopt;
}

std::vector<std::vector<float>> VoiceSegmenter::push(std::span<const float> chunk) {
    std::vector<std::vector<float>> kept;
    pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    // The span stays valid through the loop because frame never touches pending_. The consumed
    // samples are erased only after the loop.
    const std::span<const float> all(pending_);
    std::size_t at = 0;
    // For example, 100 pending samples plus a chunk of 1,000 make two frames, and 140 samples wait
    // for the next chunk.
    for (; pending_.size() - at >= frame_samples; at += frame_samples) {
        if (auto segment = frame(all.subspan(at, frame_samples))) kept.push_back(std::move(*segment));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return kept;
}

std::optional<std::vector<float>> VoiceSegmenter::finish() {
    segment_.insert(segment_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    std::vector<float> last = std::move(segment_);
    // A moved-from vector has no guaranteed contents, so clearing it leaves the detector empty.
    segment_.clear();
    // The decision uses the voiced count from the frames already measured. The pending samples
    // appended above are never measured.
    const bool keep = voiced_ >= min_voiced_frames;
    voiced_ = 0;
    silent_ = 0;
    if (keep) return last;
    return std::nullopt;
}

std::string join_segment_texts(const std::vector<std::string>& texts) {
    std::string joined;
    // The texts "  hi ", "" and "there" join to "hi there".
    for (const std::string& text : texts) {
        const std::string_view trimmed = common::trim_unicode(text);
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    }
    return joined;
}

}  // namespace quillora::stream
