#pragma once
// Batch transcription: a whole recording cut into chunks of at most 28 s at
// quiet points, up to six chunks transcribed at once, the texts joined in
// order. The finishing task falls back to it, and the main window's test
// transcription uses it.

#include "common/runtime.h"
#include "settings/settings.h"
#include "stream/live_segmenter.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quillora::controller {

inline constexpr std::size_t batch_chunk_max = 448000;     // 28 s
inline constexpr std::size_t batch_search_from = 320000;   // first quiet-point window, from the chunk start
inline constexpr std::size_t batch_window = 800;
inline constexpr std::size_t batch_windows = 160;          // the last one ends at 448,000
inline constexpr std::size_t batch_in_flight = 6;

struct ChunkSpan {
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last sample
    bool operator==(const ChunkSpan&) const = default;
};

// The chunks of `samples`: one chunk up to 448,000 samples; beyond that each
// chunk ends in the middle of the quietest of the 160 windows of 800 samples
// that start 320,000 ... 447,200 samples after it begins (energies summed in
// f32, in sample order; the earliest of equal windows wins), until at most
// 448,000 samples are left for the last chunk.
std::vector<ChunkSpan> plan_batch_chunks(std::span<const float> samples);

// Transcribes every chunk on `runtime` with a copy of its samples, at most six
// in flight (a chunk stays in flight until its answer has been taken in
// order), and answers join_segment_texts of the texts in chunk order. When
// the chunk whose turn it is fails, its error is thrown at once: the running
// chunks are cancelled and let go (their answers discarded) and the rest
// never start, so the error is that of the lowest-numbered failing chunk.
std::string batch_transcribe(common::Runtime& runtime, const stream::Transcriber& transcribe,
                             const settings::Settings& settings, std::span<const float> samples);

}  // namespace quillora::controller
