// The capture against a real (private) PulseAudio server. Each test loads its
// own FIFO-fed source, makes it the default and puts `testmic` back after;
// CTest keeps these tests apart from others that use the default source.

#include "audio/microphone.h"
#include "platform/linux/audio/pulse_capture.h"

#include "support/pulse_source.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::audio {
namespace {

using namespace std::chrono_literals;

using test::PipeSource;
using test::run_command;

// A sink that keeps everything and lets the test wait for a count.
struct Collector {
    // The state sits behind a shared_ptr so that the sink lambda holds its own reference. Samples
    // pushed from the capture's thread land in the same vector that wait_for and samples read,
    // always under the one mutex.
    struct State {
        std::mutex lock;
        std::condition_variable grown;
        std::vector<float> samples;
    };
    // Each Collector gets a fresh State, and copies of a Collector share it.
    std::shared_ptr<State> state = std::make_shared<State>();

    SampleSink sink() const {
        // The lambda captures the shared_ptr by value, so the State stays alive as long as the
        // capture holds the sink, even after the Collector is gone. Each chunk is appended whole,
        // then every waiter is woken to recheck the count.
        return [s = state](std::span<const float> chunk) {
            std::lock_guard lock(s->lock);
            s->samples.insert(s->samples.end(), chunk.begin(), chunk.end());
            s->grown.notify_all();
        };
    }
    // Blocks until at least count samples are collected or limit passes. The predicate is
    // rechecked after each wakeup, so the answer is false only when time ran out short of count.
    bool wait_for(std::size_t count, std::chrono::seconds limit = 20s) const {
        std::unique_lock lock(state->lock);
        return state->grown.wait_for(lock, limit, [&] { return state->samples.size() >= count; });
    }
    // Returns a copy made under the lock, so callers can look at it while the capture keeps
    // appending.
    std::vector<float> samples() const {
        std::lock_guard lock(state->lock);
        return state->samples;
    }
};

// Reads standard error through a pipe for its life.
class StderrPipe {
public:
    // Flushes stderr before pointing fd 2 at the pipe's write end, so text buffered earlier still
    // reaches the real stderr. saved_ keeps the original descriptor for the destructor.
    StderrPipe() {
        EXPECT_EQ(::pipe(fds_), 0);
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fds_[1], 2);
    }
    // Puts the saved descriptor back on fd 2 before closing the pipe ends, so later writes to
    // stderr reach their old target again.
    ~StderrPipe() {
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Everything written until the first newline, or "" after `limit`.
    std::string line(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // One read may bring more than one line. Everything read is returned, so the caller can
        // check that the newline is the last character.
        while (text.find('\n') == std::string::npos) {
            // The time left is recomputed each round, so several partial reads together never wait
            // past the deadline. With a 10 s limit and a first read at 4 s, the next poll waits at
            // most about 6 s.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds_[0], POLLIN, 0};
            // A timeout, an expired deadline or a poll error drops any partial text and answers
            // the empty string.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[256];
            const ssize_t n = ::read(fds_[0], buf, sizeof buf);
            // End of file or a read error also answers the empty string.
            if (n <= 0) return "";
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Whatever else arrives within `limit`.
    std::string rest(std::chrono::milliseconds limit) {
        std::string text;
        pollfd p{fds_[0], POLLIN, 0};
        // Each poll waits the full limit afresh, so the loop ends only after a quiet stretch of
        // limit with nothing arriving.
        while (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
            char buf[256];
            const ssize_t n = ::read(fds_[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    // Index 0 is the read end and 1 the write end, as pipe fills them.
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// What the capture must hand on for a mono input at a whole multiple of
// 16 kHz: the input at indices -1, step - 1, 2 × step - 1, ... with 0.0 for
// index -1.
std::vector<float> expected_output(const std::vector<float>& mono, std::size_t step) {
    std::vector<float> out;
    // With step 3 and nine input samples, j runs 0, 1, 2 and the output is 0.0, mono[2], mono[5].
    // At j = 3 the loop stops because 9 is not below 9. The count is the ceiling of size / step.
    for (std::size_t j = 0; j * step < mono.size(); ++j) out.push_back(j == 0 ? 0.0f : mono[j * step - 1]);
    return out;
}

// Appends the `n` bytes at `p`, reversed when `swap`.
void append_bytes(std::vector<unsigned char>& bytes, const void* p, std::size_t n, bool swap) {
    const auto* b = static_cast<const unsigned char*>(p);
    // Copies the object's bytes as they lie in memory. With swap they are taken last to first,
    // which the s16be case uses to reverse the int16's in-memory order.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(b[swap ? n - 1 - i : i]);
}

// Starts a microphone with a sink that drops everything and answers the exception's text. If the
// start succeeds, the Microphone is released at once and "(started)" comes back, which no expected
// message matches.
std::string start_error(std::shared_ptr<platform::AudioCapture> capture) {
    try {
        start_microphone(std::move(capture), [](std::span<const float>) {});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(started)";
}

class PulseCapture : public testing::Test {
protected:
    void SetUp() override {
        // Without a server address in the environment, each test here is skipped rather than
        // failed.
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set";
    }
    // Each test gets a fresh capture with default options. Tests that need another server build
    // their own.
    std::shared_ptr<platform::AudioCapture> capture = platform::pulse::make_pulse_capture();
};

TEST_F(PulseCapture, SpeechAt48kHzStereoArrivesAs16kHzMono) {
    test::TempDir dir;
    const auto raw = dir.path() / "speech.raw";
    // The right channel at half the left's level, so the mix-down shows.
    run_command("espeak-ng --stdout 'Quillora hears every word you say' | sox -t wav - -t raw -e signed-integer -b 16 "
        "-r 48000 " + raw.string() + " remix 1 1v0.5");
    std::ifstream file(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> interleaved(bytes.size() / 2);
    std::memcpy(interleaved.data(), bytes.data(), interleaved.size() * 2);
    // 96000 values are 48000 stereo frames, one second at 48 kHz.
    ASSERT_GT(interleaved.size(), 96000u) << "at least a second of speech";
    std::vector<float> mono;
    // The expected mono signal averages left and right after scaling each by 1/32768. The bound i
    // + 1 < size skips a lone final value.
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2)
        mono.push_back((-0.0f + interleaved[i] / 32768.0f + interleaved[i + 1] / 32768.0f) / 2.0f);
    // Going from 48 kHz to 16 kHz keeps every third frame, so step is 3.
    const std::vector<float> expected = expected_output(mono, 3);

    PipeSource source("s16le", 48000, 2);
    Collector got;
    {
        // The Microphone lives only inside this block, and leaving it releases the capture. So the
        // exact size check below also shows that nothing beyond the expected count was delivered.
        Microphone mic = start_microphone(capture, got.sink());
        source.write(interleaved);
        ASSERT_TRUE(got.wait_for(expected.size())) << got.samples().size() << " of " << expected.size();
        // The level is read while the capture still runs, and it must have risen above zero for
        // speech.
        EXPECT_GT(mic.level()->load(), 0.0f);
    }
    const std::vector<float> samples = got.samples();
    ASSERT_EQ(samples.size(), expected.size());
    // Only the first differing index is recorded, so a failure points at where the output diverged
    // instead of listing thousands of samples.
    std::size_t first_mismatch = samples.size();
    for (std::size_t i = 0; i < samples.size() && first_mismatch == samples.size(); ++i)
        if (samples[i] != expected[i]) first_mismatch = i;
    EXPECT_EQ(first_mismatch, samples.size()) << "every sample exact";
    float peak = 0.0f;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    // Guards against an all-zero input, which would match its expected output trivially.
    EXPECT_GT(peak, 0.1f) << "speech, not silence";
}

TEST_F(PulseCapture, OtherSampleFormatsAndByteOrders) {
    struct Case {
        const char* format;
        int rate;
        std::size_t step;
        // Appends the bytes of v (in [-1, 1]) and answers the sample the
        // capture must see for them.
        float (*encode)(double v, std::vector<unsigned char>& bytes);
    };
    // Each case pairs a format with a rate whose step to 16 kHz is whole: 16000 gives 1 and 32000
    // gives 2.
    const std::vector<Case> cases = {
        {"float32le", 16000, 1,
         [](double v, std::vector<unsigned char>& bytes) {
             const float f = static_cast<float>(v);
             append_bytes(bytes, &f, 4, false);
             return f;
         }},
        {"s32le", 32000, 2,
         [](double v, std::vector<unsigned char>& bytes) {
             const auto x = static_cast<std::int32_t>(v * 2147483647.0);
             append_bytes(bytes, &x, 4, false);
             // Scaling up by 2^31 - 1 keeps values within range. The expected sample divides by
             // 2^31, the scale the capture is held to here.
             return static_cast<float>(x) / 2147483648.0f;
         }},
        {"s16be", 16000, 1,
         [](double v, std::vector<unsigned char>& bytes) {
             const auto x = static_cast<std::int16_t>(v * 32767.0);
             append_bytes(bytes, &x, 2, true);
             return static_cast<float>(x) / 32768.0f;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.format);
        std::vector<float> mono;
        std::vector<unsigned char> bytes;
        // Two sines with a combined peak of at most 0.9, so no integer cast overflows. encode both
        // writes the bytes and records the sample the capture should see.
        for (int i = 0; i < 8000; ++i) mono.push_back(k.encode(0.8 * std::sin(i * 0.05) + 0.1 * std::sin(i * 0.7), bytes));
        const std::vector<float> expected = expected_output(mono, k.step);

        PipeSource source(k.format, k.rate, 1);
        Collector got;
        {
            Microphone mic = start_microphone(capture, got.sink());
            source.write(bytes);
            ASSERT_TRUE(got.wait_for(expected.size())) << got.samples().size() << " of " << expected.size();
        }
        // The whole vector must match exactly, not just its length.
        EXPECT_EQ(got.samples(), expected);
    }
}

TEST_F(PulseCapture, UnsupportedAndMissingSources) {
    // Each round loads its source and makes it the default for that round only. The second field
    // is the name the error must give for that format.
    for (const auto& [format, name] : {std::pair{"u8", "U8"}, std::pair{"s24le", "I24"}, std::pair{"s24-32le", "I24"}}) {
        PipeSource source(format, 16000, 1);
        EXPECT_EQ(start_error(capture), std::string("Microphone error: unsupported microphone sample format ") + name);
    }
    {
        // With no microphone the server falls back to an output's monitor,
        // which is not a recording device.
        PipeSource source("s16le", 16000, 1);
        // With the pipe source loaded, the default is switched to a monitor instead.
        run_command("pactl set-default-source speakers.monitor");
        EXPECT_EQ(start_error(capture), "Microphone error: no microphone found");
    }
    test::TempDir dir;
    // The socket path lies in an empty directory, so the connection itself fails.
    EXPECT_EQ(start_error(platform::pulse::make_pulse_capture({"unix:" + (dir.path() / "none").string()})),
              "Microphone error: no microphone found");
}

TEST_F(PulseCapture, StuckServerEndsInAnErrorWithinTheTimeLimit) {
    // A socket that accepts connections and never answers.
    test::TempDir dir;
    const std::string path = (dir.path() / "silent.sock").string();
    // The socket is bound and listening but never accepts. A client's connect lands in the backlog
    // and then waits for an answer that never comes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    const auto started = std::chrono::steady_clock::now();
    // With a 300 ms limit, the start must give up with the no-microphone error. The 5 s bound
    // leaves room for scheduling.
    EXPECT_EQ(start_error(platform::pulse::make_pulse_capture({"unix:" + path, 300ms})),
              "Microphone error: no microphone found");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ::close(fd);
}

TEST_F(PulseCapture, ReleaseBeforeAnyAudioLeavesTheBufferEmpty) {
    PipeSource source("s16le", 16000, 1);
    auto buffer = std::make_shared<SampleBuffer>();
    auto peak = std::make_shared<PeakCell>();
    { Microphone mic = start_microphone(capture, test_recording_sink(buffer)); }
    { Microphone mic = start_microphone(capture, peak_meter_sink(peak)); }
    // Both microphones were released before any audio was written, so neither the recording buffer
    // nor the peak cell got anything.
    EXPECT_TRUE(buffer->samples.empty());
    EXPECT_EQ(peak->peak, 0.0f);
}

TEST_F(PulseCapture, RemovedSourceIsLoggedOnceAndReleaseStillReturns) {
    PipeSource source("s16le", 16000, 1);
    Collector got;
    Microphone mic = start_microphone(capture, got.sink());
    // 1600 samples at 16 kHz mono are a tenth of a second. With step 1, the expected count equals
    // the input count.
    source.write(std::vector<std::int16_t>(1600, 1000));
    ASSERT_TRUE(got.wait_for(1600));

    // Created only after the first audio has arrived, so the only stderr captured is what follows
    // the unload.
    StderrPipe err;
    source.unload();
    const std::string line = err.line(10s);
    // rfind at 0 is a prefix test. The next check requires the newline to be the last character,
    // so the text read holds exactly one line.
    EXPECT_EQ(line.rfind("[audio] stream error: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    { Microphone released = std::move(mic); }
    // After the release, a 200 ms quiet window must pass with no further stderr.
    EXPECT_EQ(err.rest(200ms), "") << "one line only";
    // Removing the source adds no samples.
    EXPECT_EQ(got.samples().size(), 1600u);
}

}  // namespace
}  // namespace quillora::audio
