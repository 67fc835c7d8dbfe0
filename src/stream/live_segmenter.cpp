#include "stream/live_segmenter.h"

#include "common/json.h"
#include "stream/segmenter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quillora::stream {

namespace detail {

// Everything the capture thread, the producer, the consumer and the handle
// share. One mutex and one condition variable, so each side can wait for
// "work or cancellation" at once.
struct SegmenterShared {
    std::mutex m;
    std::condition_variable changed;

    // The audio-chunk channel.
    std::deque<std::vector<float>> chunks;
    bool audio_closed = false;   // every sender is gone
    bool receiver_gone = false;  // later chunks are dropped

    // Producer to consumer: the segment tasks in cut order.
    std::deque<common::JoinHandle<std::string>> segments;
    bool segments_closed = false;   // the producer has started its last segment
    bool consumer_stopped = false;  // a segment failed; further handles are let go
    std::optional<SegmenterOutcome> answer;

    // The cancel tokens of the segment tasks started so far; once the passes
    // are ended, those started later are cancelled at once.
    std::vector<common::CancelToken> passes;
    bool passes_ended = false;

    // Set under both locks, so once cancel() returns no "live-text" is being
    // sent and none will be.
    std::mutex emit_lock;
    std::atomic<bool> cancelled{false};

    void cancel() {
        {
            std::scoped_lock both(emit_lock, m);
            cancelled = true;
        }
        changed.notify_all();
        end_passes();
    }

    void end_passes() {
        std::vector<common::CancelToken> ending;
        {
            std::lock_guard lock(m);
            passes_ended = true;
            ending.swap(passes);
        }
        for (const common::CancelToken& pass : ending) pass.cancel();
    }

    // Keeps the token of a segment task just started, or cancels it when
    // nobody will wait for its answer.
    void started(const common::CancelToken& pass) {
        {
            std::lock_guard lock(m);
            if (!passes_ended) {
                passes.push_back(pass);
                return;
            }
        }
        pass.cancel();
    }
};

}  // namespace detail

using detail::SegmenterShared;

// ---- the audio-chunk channel ----

namespace {

// Closes the channel when the last copy of the sending function goes.
struct SenderLife {
    explicit SenderLife(std::shared_ptr<SegmenterShared> s) : shared(std::move(s)) {}
    ~SenderLife() {
        {
            std::lock_guard lock(shared->m);
            shared->audio_closed = true;
        }
        shared->changed.notify_all();
    }
    SenderLife(const SenderLife&) = delete;
    SenderLife& operator=(const SenderLife&) = delete;
    std::shared_ptr<SegmenterShared> shared;
};

}  // namespace

ChunkChannel chunk_channel() {
    auto shared = std::make_shared<SegmenterShared>();
    auto life = std::make_shared<SenderLife>(shared);
    auto send = [life](std::vector<float> chunk) {
        SegmenterShared& s = *life->shared;
        {
            std::lock_guard lock(s.m);
            if (s.receiver_gone || chunk.empty()) return;
            s.chunks.push_back(std::move(chunk));
        }
        s.changed.notify_all();
    };
    return ChunkChannel{std::move(send), ChunkReceiver(std::move(shared))};
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<SegmenterShared> shared) : shared_(std::move(shared)) {}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ChunkReceiver::~ChunkReceiver() { release(); }

void ChunkReceiver::release() noexcept {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->m);
        shared_->receiver_gone = true;
        shared_->chunks.clear();
    }
    shared_.reset();
}

std::optional<std::vector<float>> ChunkReceiver::next() {
    std::unique_lock lock(shared_->m);
    shared_->changed.wait(lock, [&] { return !shared_->chunks.empty() || shared_->audio_closed; });
    if (shared_->chunks.empty()) return std::nullopt;
    std::vector<float> chunk = std::move(shared_->chunks.front());
    shared_->chunks.pop_front();
    return chunk;
}

// ---- the handle ----

SegmenterHandle::SegmenterHandle(common::JoinHandle<SegmenterOutcome> task, std::shared_ptr<SegmenterShared> shared)
    : task_(std::move(task)), shared_(std::move(shared)) {}

void SegmenterHandle::cancel() const {
    if (!task_.valid()) return;
    task_.cancel();
    if (shared_) shared_->cancel();
}

void SegmenterHandle::end_passes() const {
    if (shared_) shared_->end_passes();
}

// ---- segment tasks ----

common::JoinHandle<std::string> spawn_segment_task(common::Runtime& runtime, const Transcriber& transcribe,
                                                   const settings::Settings& settings, std::vector<float> samples) {
    return runtime.spawn([transcribe, copy = settings::clone_settings(settings),
                          samples = std::move(samples)](const common::CancelToken& cancel) mutable {
        return transcribe(std::move(samples), copy, cancel);
    });
}

// ---- the segmenter task ----

class LiveSegmenterAccess {
public:
    static std::shared_ptr<SegmenterShared> shared(const ChunkReceiver& r) { return r.shared_; }
};

namespace {

// Takes the segment answers in cut order. Ends at the first failure, at
// cancellation, or when the producer has closed its queue and every answer
// is in.
void consume(const std::shared_ptr<SegmenterShared>& shared, platform::EventSink& events) {
    SegmenterShared& s = *shared;
    std::vector<std::string> texts;
    for (;;) {
        common::JoinHandle<std::string> segment;
        {
            std::unique_lock lock(s.m);
            s.changed.wait(lock, [&] { return s.cancelled || !s.segments.empty() || s.segments_closed; });
            if (s.cancelled) return;
            if (s.segments.empty()) {
                s.answer = SegmenterOutcome{join_segment_texts(texts), nullptr};
                lock.unlock();
                s.changed.notify_all();
                return;
            }
            segment = std::move(s.segments.front());
            s.segments.pop_front();
        }
        try {
            texts.push_back(segment.get());
        } catch (...) {
            {
                std::lock_guard lock(s.m);
                s.consumer_stopped = true;
                s.segments.clear();  // let go: nobody will hear them
                if (!s.cancelled) s.answer = SegmenterOutcome{std::string(), std::current_exception()};
            }
            s.changed.notify_all();
            s.end_passes();
            return;
        }
        std::lock_guard emitting(s.emit_lock);
        if (s.cancelled) return;
        try {
            events.emit_to("overlay", "live-text", common::quote_json(join_segment_texts(texts)));
        } catch (...) {
            // The overlay misses one update; the next one carries everything.
        }
    }
}

SegmenterOutcome produce(const std::shared_ptr<SegmenterShared>& shared, common::Runtime& runtime,
                         const settings::Settings& settings, const Transcriber& transcribe) {
    SegmenterShared& s = *shared;
    VoiceSegmenter detector;

    auto start_segments = [&](std::vector<std::vector<float>> cut) {
        for (std::vector<float>& samples : cut) {
            if (s.cancelled) throw SegmenterCancelled();
            auto task = spawn_segment_task(runtime, transcribe, settings, std::move(samples));
            s.started(task.token());
            {
                std::lock_guard lock(s.m);
                if (s.consumer_stopped || s.cancelled) continue;  // let go
                s.segments.push_back(std::move(task));
            }
            s.changed.notify_all();
        }
    };

    for (;;) {
        std::deque<std::vector<float>> arrived;
        {
            std::unique_lock lock(s.m);
            s.changed.wait(lock, [&] { return s.cancelled || !s.chunks.empty() || s.audio_closed; });
            if (s.cancelled) throw SegmenterCancelled();
            if (s.chunks.empty()) break;  // the recording has stopped
            arrived.swap(s.chunks);
        }
        for (const std::vector<float>& chunk : arrived) {
            if (s.cancelled) throw SegmenterCancelled();
            start_segments(detector.push(chunk));
        }
    }
    if (auto last = detector.finish()) {
        std::vector<std::vector<float>> one;
        one.push_back(std::move(*last));
        start_segments(std::move(one));
    }
    {
        std::unique_lock lock(s.m);
        s.segments_closed = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.cancelled || s.answer.has_value(); });
        if (s.cancelled) throw SegmenterCancelled();
        return std::move(*s.answer);
    }
}

}  // namespace

SegmenterHandle live_segmenter(common::Runtime& runtime, std::shared_ptr<platform::EventSink> events,
                               settings::Settings settings, Transcriber transcribe, ChunkReceiver audio) {
    std::shared_ptr<SegmenterShared> shared = LiveSegmenterAccess::shared(audio);
    auto task = runtime.spawn([&runtime, shared, events = std::move(events), settings = std::move(settings),
                               transcribe = std::move(transcribe),
                               audio = std::move(audio)]() mutable -> SegmenterOutcome {
        if (shared->cancelled) throw SegmenterCancelled();
        // The consumer runs beside the producer; its handle is let go, since
        // it reports through the shared state.
        runtime.spawn([shared, events] { consume(shared, *events); });
        try {
            return produce(shared, runtime, settings, transcribe);
        } catch (...) {
            // Whatever stopped the producer stops the consumer too.
            shared->cancel();
            throw;
        }
    });
    return SegmenterHandle(std::move(task), std::move(shared));
}

}  // namespace quillora::stream
