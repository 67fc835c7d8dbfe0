/*
 * Cuts a recording into chunks at quiet points and transcribes them concurrently on the runtime,
 * joining the texts in chunk order. plan_batch_chunks walks forward from each chunk start and cuts
 * in the middle of the lowest-energy window it scans. batch_transcribe copies each planned span
 * into its own task and keeps a bounded queue of handles. The queue is drained strictly from the
 * front, so answers are taken in chunk order.
 */
#include "controller/batch.h"

#include "stream/segmenter.h"

#include <deque>
#include <memory>

namespace quillora::controller {

std::vector<ChunkSpan> plan_batch_chunks(std::span<const float> samples) {
    const std::size_t n = samples.size();
    std::vector<ChunkSpan> chunks;
    std::size_t start = 0;
    // Every window stays inside the samples: the last window scanned ends at start + 448,000,
    // which is within n here. Each cut lands between start + 320,400 and start + 447,600, so the
    // loop always advances. For example, 500,000 samples give two chunks.
    while (n - start > batch_chunk_max) {
        std::size_t best_start = start + batch_search_from;
        float best = stream::energy(samples.subspan(best_start, batch_window));
        for (std::size_t w = 1; w < batch_windows; ++w) {
            const std::size_t at = start + batch_search_from + w * batch_window;
            const float e = stream::energy(samples.subspan(at, batch_window));
            // The strict comparison keeps the earliest of equal windows.
            if (e < best) {
                best = e;
                best_start = at;
            }
        }
        const std::size_t cut = best_start + batch_window / 2;
        chunks.push_back({start, cut});
        start = cut;
    }
    chunks.push_back({start, n});
    return chunks;
}

std::string batch_transcribe(common::Runtime& runtime, const stream::Transcriber& transcribe,
                             const settings::Settings& settings, std::span<const float> samples) {
    const std::vector<ChunkSpan> plan = plan_batch_chunks(samples);
    // Chunks that are let go after a failure may outlive this call: each
    // task owns what it uses.
    auto shared_settings = std::make_shared<const settings::Settings>(settings::clone_settings(settings));
    std::deque<common::JoinHandle<std::string>> in_flight;
    std::size_t next = 0;
    // Tops the queue back up to batch_in_flight. Each task gets its own copy of its span, so no
    // task reads the caller's samples.
    auto fill = [&] {
        while (next < plan.size() && in_flight.size() < batch_in_flight) {
            const ChunkSpan span = plan[next++];
            std::vector<float> copy(samples.begin() + static_cast<std::ptrdiff_t>(span.start),
                                    samples.begin() + static_cast<std::ptrdiff_t>(span.end));
            in_flight.push_back(runtime.spawn(
                [transcribe, shared_settings, copy = std::move(copy)](const common::CancelToken& cancel) mutable {
                    return transcribe(std::move(copy), *shared_settings, cancel);
                }));
        }
    };

    std::vector<std::string> texts;
    fill();
    while (!in_flight.empty()) {
        // Only the front handle is awaited. A later chunk that finishes first keeps its slot until
        // its turn comes.
        common::JoinHandle<std::string> turn = std::move(in_flight.front());
        in_flight.pop_front();
        try {
            texts.push_back(turn.get());
        } catch (...) {
            // Chunks not yet spawned are never started. The cancelled handles are dropped with the
            // deque as the error propagates.
            for (const auto& other : in_flight) other.cancel();
            throw;
        }
        fill();
    }
    return stream::join_segment_texts(texts);
}

}  // namespace quillora::controller
