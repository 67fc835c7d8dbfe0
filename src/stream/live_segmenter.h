#pragma once
// Live segmentation: while the user still speaks, the dictation's audio is
// cut into segments at pauses, each segment is transcribed in a task of its
// own as soon as it is cut, and the text recognised so far is shown in the
// overlay ("live-text"). When the audio ends, the segmenter answers the whole
// text, so that little is left to transcribe after the key is released.
//
// One segmenter task per dictation. Inside it a producer reads the audio,
// detects voice and starts the segment tasks, and a consumer takes their
// answers strictly in cut order. Once nobody waits for the segments' answers
// any more (the dictation is cancelled, a segment failed, or finishing gave
// up on the live text), their transcriptions are cancelled, so that an
// on-device pass nobody waits for does not hold up the ones that matter.

#include "common/runtime.h"
#include "platform/events.h"
#include "settings/settings.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::stream {

// Turns 16 kHz mono samples into text (trimmed; "" is a valid answer) or
// throws the reason it could not. Called on runtime tasks, possibly several
// at once; blocks its task while it works. Once `cancel` is set nobody waits
// for the answer: an on-device pass then ends early, with an error. Start-up
// binds it to the transcription dispatch with the shared HTTP client.
using Transcriber = std::function<std::string(std::vector<float> samples, const settings::Settings& settings,
                                              const common::CancelToken& cancel)>;

namespace detail {
struct SegmenterShared;
}

// The receiving end of one recording's audio-chunk channel. Move-only; when
// it is destroyed, later chunks are dropped by the sender.
class ChunkReceiver {
public:
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&&) noexcept;
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver();

    // Waits for the next chunk; nullopt once every sender is gone and the
    // queue is empty.
    std::optional<std::vector<float>> next();

private:
    friend struct ChunkChannel chunk_channel();
    friend class LiveSegmenterAccess;
    explicit ChunkReceiver(std::shared_ptr<detail::SegmenterShared> shared);
    void release() noexcept;
    std::shared_ptr<detail::SegmenterShared> shared_;
};

// The audio-chunk channel of one recording: unbounded, so the capture thread
// never waits. `send` (copies are further senders) goes into the recording
// sink; the channel closes when the last copy of it is destroyed, which
// happens when the Microphone is released or fails to start.
struct ChunkChannel {
    std::function<void(std::vector<float> chunk)> send;
    ChunkReceiver receive;
};
ChunkChannel chunk_channel();

// What the segmenter answers once the audio has ended and every segment has
// answered: the joined text, or the error of the first failing segment (in
// cut order), in which case `text` is empty.
struct SegmenterOutcome {
    std::string text;
    std::exception_ptr error;
};

// The end of a cancelled segmenter task, which thereby ends without an
// answer.
class SegmenterCancelled : public std::runtime_error {
public:
    SegmenterCancelled() : std::runtime_error("live segmentation cancelled") {}
};

// The join handle of a live segmenter task. It can be awaited with a
// deadline, cancelled, or let go (destroyed; the task runs to its own end and
// its answer is discarded).
class SegmenterHandle {
public:
    SegmenterHandle() = default;
    // Wraps any task that answers like a segmenter (tests use plain tasks).
    explicit SegmenterHandle(common::JoinHandle<SegmenterOutcome> task,
                             std::shared_ptr<detail::SegmenterShared> shared = nullptr);

    bool valid() const { return task_.valid(); }
    bool is_finished() const { return task_.is_finished(); }
    bool wait_until(std::chrono::steady_clock::time_point deadline) const { return task_.wait_until(deadline); }
    // The segmenter's answer; throws when the task ended without one (it
    // failed or was cancelled).
    SegmenterOutcome get() { return task_.get(); }
    // Stops the producer and the consumer at once; the task then ends
    // without an answer and emits nothing more. The transcriptions of the
    // segments are cancelled (end_passes). Nothing on an empty handle.
    void cancel() const;
    // Cancels the transcriptions of the segments started so far and of any
    // started later, for an answer that will not be used: a pass still
    // waiting for the engine never runs, a running one ends at its next
    // step. The segmenter itself runs on. Nothing on an empty handle.
    void end_passes() const;
    const common::CancelToken& token() const { return task_.token(); }

private:
    common::JoinHandle<SegmenterOutcome> task_;
    std::shared_ptr<detail::SegmenterShared> shared_;
};

// Starts the transcription of one segment as a runtime task with a fresh
// copy of `settings`; its answer is the segment's text or the error.
// Cancelling the task cancels the transcription.
common::JoinHandle<std::string> spawn_segment_task(common::Runtime& runtime, const Transcriber& transcribe,
                                                   const settings::Settings& settings, std::vector<float> samples);

// Starts the live segmenter of one dictation on `runtime`, reading `audio`
// until its channel closes. "live-text" (the texts so far, joined) goes to
// window "overlay" after each segment's answer; emission failures are
// ignored. `runtime` and whatever `transcribe` refers to must outlive the
// task and its segment tasks.
SegmenterHandle live_segmenter(common::Runtime& runtime, std::shared_ptr<platform::EventSink> events,
                               settings::Settings settings, Transcriber transcribe, ChunkReceiver audio);

}  // namespace quillora::stream
