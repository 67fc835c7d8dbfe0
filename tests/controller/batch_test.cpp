/*
 * Tests the batch path that cuts long audio into chunks and transcribes them concurrently on a
 * Runtime. plan_batch_chunks is checked on sample vectors whose expected cuts show a
 * 448,000-sample single-chunk limit and a cut placed at the centre of the quietest 800-sample
 * window, searched from 320,000 samples past each chunk start. The Script fake blocks each chunk
 * until the test releases it. That lets the tests count starts to show that at most six chunks are
 * in flight, that a slot frees only when the earliest pending answers are taken, and that the
 * earliest failing chunk decides the error while later chunks get cancelled.
 */
#include "controller/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quillora::controller {
namespace {

using namespace std::chrono_literals;

TEST(PlanBatchChunks, CutsAtTheQuietestWindowOfEachChunk) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::vector<ChunkSpan> plan;
    };
    // Loud audio with one quiet window per chunk, on each chunk's grid.
    std::vector<float> loud(1000000, 0.5f);
    // Chunk one's search starts at 320,000 in 800-sample windows. This quiet window starts at
    // 400,000, so the cut falls at its centre, 400,400.
    for (std::size_t i = 400000; i < 400800; ++i) loud[i] = 0.0f;  // 320,000 + 100 windows
    for (std::size_t i = 760400; i < 761200; ++i) loud[i] = 0.0f;  // 400,400 + 320,000 + 50 windows
    // Up to 448,000 samples stay in one chunk. With one sample more, all-silent windows tie and
    // the first one, 320,000 to 320,800, gives a cut at its centre, 320,400. Empty audio still
    // plans one empty chunk.
    const std::vector<Case> cases = {
        {"one chunk at the limit", std::vector<float>(448000, 0.5f), {{0, 448000}}},
        {"one more sample: silence ties, the first window wins", std::vector<float>(448001, 0.0f),
         {{0, 320400}, {320400, 448001}}},
        {"long silence", std::vector<float>(1000000, 0.0f), {{0, 320400}, {320400, 640800}, {640800, 1000000}}},
        {"quiet points", loud, {{0, 400400}, {400400, 760800}, {760800, 1000000}}},
        {"empty", {}, {{0, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_batch_chunks(c.audio), c.plan) << c.name;
}

// Ten chunks of silence, each marked (outside every search window) with its
// number, so the fake transcriber knows which chunk it got.
std::vector<float> marked_chunks(int count) {
    // Each chunk after the first starts 320,400 samples on, where all-silent planning cuts. The
    // last chunk is 250,000 long, so it is not split again.
    std::vector<float> audio(static_cast<std::size_t>(count - 1) * 320400 + 250000, 0.0f);
    // A marker of 0.01 times (k+1) lets chunk_number recover k+1. It sits 200,000 into the chunk,
    // before the 320,000 search start.
    for (int k = 0; k < count; ++k) audio[static_cast<std::size_t>(k) * 320400 + 200000] = 0.01f * (k + 1);
    return audio;
}

int chunk_number(const std::vector<float>& samples) {
    float peak = 0;
    for (float x : samples) peak = std::max(peak, std::abs(x));
    // Rounding rather than truncation, since a marker such as 0.03f times 100 can come out just
    // below 3.
    return static_cast<int>(std::lround(peak * 100));
}

// Chunk transcriptions that wait until the test lets them answer.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    std::set<int> started;
    std::set<int> released;
    std::set<int> failing;
    // The token each chunk was called with, kept so a test can check afterwards which chunks were
    // cancelled.
    std::map<int, common::CancelToken> tokens;

    std::string transcribe(const std::vector<float>& samples, const common::CancelToken& cancel = {}) {
        const int n = chunk_number(samples);
        std::unique_lock lock(m);
        started.insert(n);
        tokens.emplace(n, cancel);
        cv.notify_all();
        // Holds the worker until release(n). The answer or the throw happens only then, so the
        // test decides the order in which chunks finish.
        cv.wait(lock, [&] { return released.count(n) > 0; });
        if (failing.count(n)) throw std::runtime_error("chunk " + std::to_string(n) + " failed");
        return "c" + std::to_string(n);
    }
    void release(int n) {
        std::lock_guard lock(m);
        released.insert(n);
        cv.notify_all();
    }
    // Waits until `n` chunks have started, then a little more, and answers
    // how many have started by then.
    std::size_t settle(std::size_t n) {
        std::unique_lock lock(m);
        // The first wait allows a long time for the expected starts. The 150 ms second wait then
        // catches any extra start beyond n.
        cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
        cv.wait_for(lock, 150ms, [&] { return started.size() > n; });
        return started.size();
    }
};

TEST(BatchTranscribe, AtMostSixChunksInFlightUntilTheirTurnIsTaken) {
    common::Runtime runtime(12, 2);
    Script script;
    const std::vector<float> audio = marked_chunks(10);
    // Planning must give exactly ten chunks, or the chunk numbers the fake sees would not match
    // the test's releases.
    ASSERT_EQ(plan_batch_chunks(audio).size(), 10u);

    std::string answer;
    std::thread batch([&] {
        answer = batch_transcribe(
            runtime,
            [&](std::vector<float> s, const settings::Settings&, const common::CancelToken&) {
                // The cancel token is not passed on, so this test does not look at cancellation.
                return script.transcribe(s);
            },
            {}, audio);
    });
    // Six of the ten start, and no seventh appears within the extra 150 ms.
    EXPECT_EQ(script.settle(6), 6u);
    script.release(2);  // done early, but chunk 1 still holds the line
    EXPECT_EQ(script.settle(6), 6u);
    script.release(1);  // both answers taken: two more start
    EXPECT_EQ(script.settle(8), 8u);
    for (int k = 3; k <= 10; ++k) script.release(k);
    batch.join();
    EXPECT_EQ(answer, "c1 c2 c3 c4 c5 c6 c7 c8 c9 c10");
}

TEST(BatchTranscribe, TheEarliestFailingChunkIsTheAnswer) {
    struct Case {
        const char* name;
        std::set<int> failing;
        std::vector<int> release_order;
        const char* error;
        std::size_t started;  // chunk 1's success frees a place for chunk 7
    };
    // In the first case chunk 2 fails first, but chunk 1 comes earlier, so the batch waits for it.
    // Chunk 1's success frees a slot and chunk 7 starts, which gives seven starts. When chunk 1
    // fails instead, its error wins and no slot is freed.
    const std::vector<Case> cases = {
        {"chunk 2 fails first, chunk 1 then succeeds", {2}, {2, 1}, "chunk 2 failed", 7},
        {"chunk 2 fails first, chunk 1 then fails", {1, 2}, {2, 1}, "chunk 1 failed", 6},
        {"chunk 1 fails, chunk 2 succeeds", {1}, {2, 1}, "chunk 1 failed", 6},
    };
    for (const Case& c : cases) {
        Script script;
        script.failing = c.failing;
        const std::vector<float> audio = marked_chunks(8);
        {
            common::Runtime runtime(12, 2);
            std::string error;
            std::thread batch([&] {
                try {
                    batch_transcribe(
                        runtime,
                        [&](std::vector<float> s, const settings::Settings&, const common::CancelToken& cancel) {
                            return script.transcribe(s, cancel);
                        },
                        {}, audio);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            });
            // Waits for six starts before releasing, so the failures happen with six chunks in
            // flight.
            script.settle(6);
            for (int n : c.release_order) script.release(n);
            batch.join();
            EXPECT_EQ(error, c.error) << c.name;
            {
                std::lock_guard lock(script.m);
                // Chunks 1 and 2 were released and ended on their own. Every other chunk that
                // started must hold a cancelled token once the batch has answered.
                for (const auto& [k, token] : script.tokens) {
                    if (k < 3) continue;
                    EXPECT_TRUE(token.cancelled()) << c.name << ": chunk " << k << " is let go";
                }
            }
            // Cancelled chunks still block inside Script until they are released, so they are let
            // go before the runtime leaves scope.
            for (int k = 3; k <= 8; ++k) script.release(k);  // let the abandoned ones end
        }
        // Counted after the runtime has gone out of scope, so no chunk can start after this count.
        EXPECT_EQ(script.started.size(), c.started) << c.name << ": the rest never start";
    }
}

}  // namespace
}  // namespace quillora::controller
