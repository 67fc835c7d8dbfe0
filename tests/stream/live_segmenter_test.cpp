/*
 * Tests live_segmenter, which reads audio chunks from a channel, cuts them into segments at
 * pauses, transcribes each segment on a runtime and joins the texts. A fake transcriber tells
 * segments apart by their loudness through utterance_number, and Gate lets a test hold
 * transcriptions and count how many have arrived and finished. The cases check the join order and
 * the live-text events sent to the overlay, that silence triggers no transcription, how a failing
 * segment ends the result, and how cancel and end_passes stop running passes.
 */
#include "stream/live_segmenter.h"

#include "stream/segmenter.h"
#include "support/recording_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace quillora::stream {
namespace {

using namespace std::chrono_literals;
using test::RecordingEvents;

// One utterance: 20 loud frames at `level` then 14 silent ones, enough for a
// pause cut. The fake transcriber names a segment by its loudest sample.
std::vector<float> utterance(float level) {
    std::vector<float> a(20 * frame_samples, level);
    // Resizing to 34 frames pads the 20 loud frames with 14 frames of zeros.
    a.resize(34 * frame_samples, 0.0f);
    return a;
}

int utterance_number(const std::vector<float>& samples) {
    float peak = 0;
    for (float x : samples) peak = std::max(peak, std::abs(x));
    // Peak times ten, rounded, numbers the segment: 0.1 gives 1, 0.2 gives 2, 0.3 gives 3.
    return static_cast<int>(std::lround(peak * 10));
}

// A gate that transcriptions can wait at and that counts who passed.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    int finished = 0;

    // Arrival is counted and announced before blocking, so a test can see waiting rise while the
    // pass is still held; once released, open stays true and later waits pass at once.
    void wait() {
        std::unique_lock lock(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    void done() {
        std::lock_guard lock(m);
        ++finished;
        cv.notify_all();
    }
    template <class P>
    bool wait_for(P pred) {
        std::unique_lock lock(m);
        // Predicates run under the same mutex that guards the counters; after 10 s the call gives
        // false if the predicate never held.
        return cv.wait_for(lock, 10s, pred);
    }
};

std::vector<std::string> live_texts(const RecordingEvents& events) {
    std::vector<std::string> texts;
    // Every recorded event must be an overlay live-text event; the payload is JSON string text,
    // which is why the expected values carry quotes.
    for (const auto& e : events.events()) {
        EXPECT_EQ(e.window, "overlay");
        EXPECT_EQ(e.name, "live-text");
        texts.push_back(e.payload);
    }
    return texts;
}

class LiveSegmenterTest : public ::testing::Test {
protected:
    // Kept behind a pointer so a test can destroy it early; after reset every task it ran has
    // ended and the recorded events are final.
    std::unique_ptr<common::Runtime> runtime = std::make_unique<common::Runtime>(8, 2);
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    settings::Settings settings;
    std::atomic<int> calls{0};

    SegmenterHandle start(ChunkReceiver audio, Transcriber t) {
        return live_segmenter(*runtime, events, settings, std::move(t), std::move(audio));
    }
};

TEST_F(LiveSegmenterTest, JoinsSegmentTextsInCutOrderAndShowsThemAsTheyCome) {
    Gate second_done;
    auto t = [&](std::vector<float> samples, const settings::Settings&, const common::CancelToken&) -> std::string {
        ++calls;
        const int n = utterance_number(samples);
        // Segment one waits until segment two has finished, so it answers last, yet the result and
        // the live texts still follow cut order.
        if (n == 1) second_done.wait_for([&] { return second_done.finished == 1; });  // answers last
        if (n == 2) second_done.done();
        // The padded "  two " shows up as "two" in the joined text, so the texts are trimmed
        // before they are joined.
        static const char* texts[] = {"", "one", "  two ", "three"};
        return texts[n];
    };
    auto channel = chunk_channel();
    SegmenterHandle handle = start(std::move(channel.receive), t);
    channel.send(utterance(0.1f));
    channel.send(utterance(0.2f));
    // This last part has no pause after it; it is cut only when the audio ends.
    channel.send(std::vector<float>(20 * frame_samples, 0.3f));  // ends with the audio, no pause
    // Dropping the sender ends the audio stream for the segmenter.
    channel.send = nullptr;  // the recording stops

    SegmenterOutcome outcome = handle.get();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.text, "one two three");
    EXPECT_EQ(calls, 3);
    runtime.reset();
    EXPECT_EQ(live_texts(*events),
              (std::vector<std::string>{"\"one\"", "\"one two\"", "\"one two three\""}));
}

TEST_F(LiveSegmenterTest, SilenceTranscribesNothing) {
    auto channel = chunk_channel();
    SegmenterHandle handle = start(std::move(channel.receive),
                                   [&](std::vector<float>, const settings::Settings&, const common::CancelToken&) {
                                       ++calls;
                                       return std::string("?");
                                   });
    // Fifty chunks of 1600 samples at 0.005 stay quiet enough that no segment is cut, so nothing
    // is transcribed or shown.
    for (int i = 0; i < 50; ++i) channel.send(std::vector<float>(1600, 0.005f));
    channel.send = nullptr;
    SegmenterOutcome outcome = handle.get();
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(events->events().empty());
}

TEST_F(LiveSegmenterTest, FailingSegmentIsAnsweredOnlyAfterTheRecordingStops) {
    Gate failed;
    std::atomic<bool> third_cancelled{false};
    auto t = [&](std::vector<float> samples, const settings::Settings&,
                 const common::CancelToken& cancel) -> std::string {
        ++calls;
        const int n = utterance_number(samples);
        if (n == 2) {
            failed.done();
            throw std::runtime_error("segment two failed");
        }
        // sleep_for gives false when the token is cancelled, so this pass records whether it ended
        // by cancellation.
        if (n == 3) third_cancelled = !cancel.sleep_for(10s);  // a pass runs until it is cancelled
        return n == 1 ? "one" : "three";
    };
    auto channel = chunk_channel();
    SegmenterHandle handle = start(std::move(channel.receive), t);
    channel.send(utterance(0.1f));
    channel.send(utterance(0.2f));
    // Wait until segment two has thrown before sending more audio.
    ASSERT_TRUE(failed.wait_for([&] { return failed.finished == 1; }));
    // Still cut and handed on, but cancelled: nobody waits for its text.
    channel.send(utterance(0.3f));
    // The failure alone does not finish the handle; it still waits for the recording to stop.
    EXPECT_FALSE(handle.wait_until(std::chrono::steady_clock::now() + 200ms));

    channel.send = nullptr;
    SegmenterOutcome outcome = handle.get();
    // The outcome holds the first failure and no text, while "one", answered before the failure,
    // was still shown live.
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "segment two failed");
    }
    EXPECT_EQ(outcome.text, "");
    runtime.reset();
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(third_cancelled);
    EXPECT_EQ(live_texts(*events), (std::vector<std::string>{"\"one\""}));
}

// A transcription that runs until it is cancelled, as an on-device pass ends
// at its next step.
struct CancellablePasses {
    Gate gate;
    std::atomic<int> cancelled{0};

    Transcriber transcriber() {
        return [this](std::vector<float>, const settings::Settings&, const common::CancelToken& cancel) -> std::string {
            // Each pass first waits at the gate, so the test sees both passes start; every pass
            // throws, so none gives any text.
            gate.wait();
            if (!cancel.sleep_for(10s)) ++cancelled;
            gate.done();
            throw std::runtime_error("cancelled");
        };
    }
};

TEST_F(LiveSegmenterTest, CancelStopsAtOnceAndEndsTheSegmentPasses) {
    CancellablePasses passes;
    auto channel = chunk_channel();
    SegmenterHandle handle = start(std::move(channel.receive), passes.transcriber());
    channel.send(utterance(0.1f));
    channel.send(utterance(0.2f));
    // Both segments are being transcribed before cancel is called.
    ASSERT_TRUE(passes.gate.wait_for([&] { return passes.gate.waiting == 2; }));

    handle.cancel();
    // The audio has not even ended.
    ASSERT_TRUE(handle.wait_until(std::chrono::steady_clock::now() + 10s));
    // get throws SegmenterCancelled instead of returning an outcome.
    EXPECT_THROW(handle.get(), SegmenterCancelled);

    // Once released, each pass reaches sleep_for with its token already cancelled, so both count
    // as cancelled.
    passes.gate.release();
    ASSERT_TRUE(passes.gate.wait_for([&] { return passes.gate.finished == 2; }));
    EXPECT_EQ(passes.cancelled, 2);
    runtime.reset();  // every task has ended
    EXPECT_TRUE(events->events().empty());
    // Sending after the segmenter has ended does not throw.
    channel.send(utterance(0.3f));  // the receiver is gone: dropped quietly
}

TEST_F(LiveSegmenterTest, EndedPassesIncludeLaterSegmentsWhileTheSegmenterGoesOn) {
    CancellablePasses passes;
    // The gate opens before any pass starts, so each pass goes straight to its cancellable sleep.
    passes.gate.release();
    auto channel = chunk_channel();
    SegmenterHandle handle = start(std::move(channel.receive), passes.transcriber());
    channel.send(utterance(0.1f));
    ASSERT_TRUE(passes.gate.wait_for([&] { return passes.gate.waiting == 1; }));

    // end_passes cancels the running pass, and segment two, cut afterwards, is cancelled as well,
    // so two passes end cancelled.
    handle.end_passes();
    channel.send(utterance(0.2f));  // cut after the passes were ended
    channel.send = nullptr;
    ASSERT_TRUE(passes.gate.wait_for([&] { return passes.gate.finished == 2; }));
    EXPECT_EQ(passes.cancelled, 2);
    // Not cancelled: it answers, with the first segment's failure.
    const SegmenterOutcome outcome = handle.get();
    EXPECT_TRUE(outcome.error);
    // Only the passes were ended; the handle's own token stays uncancelled, so get returns an
    // outcome rather than throwing.
    EXPECT_FALSE(handle.token().cancelled());
}

}  // namespace
}  // namespace quillora::stream
