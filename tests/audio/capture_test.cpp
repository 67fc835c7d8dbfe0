// The conversion to 16 kHz mono: every expected value is exact (bit for
// bit), except where the read position falls between input samples at
// 44.1 kHz, whose exact value the arithmetic alone defines.

#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace quillora::audio {
namespace {

// A capture state whose sink keeps every chunk and the level seen at the time
// of each call.
struct Capture {
    // Shared with the sink lambda, which reads it on each call to show the level is stored before
    // the sink runs.
    std::shared_ptr<LevelCell> level = std::make_shared<LevelCell>();
    std::shared_ptr<std::vector<std::vector<float>>> chunks = std::make_shared<std::vector<std::vector<float>>>();
    std::shared_ptr<std::vector<float>> levels_at_call = std::make_shared<std::vector<float>>();
    CaptureState state;

    Capture(std::uint32_t rate, std::uint16_t channels)
        : state(rate, channels, level, [chunks = chunks, levels = levels_at_call, level = level](std::span<const float> c) {
              chunks->emplace_back(c.begin(), c.end());
              levels->push_back(level->load());
          }) {}

    // Returns the chunk made by this call, or an empty vector when the call made none.
    std::vector<float> feed(const std::vector<float>& samples) {
        const std::size_t before = chunks->size();
        on_input_frames(state, std::span<const float>(samples));
        return chunks->size() > before ? chunks->back() : std::vector<float>{};
    }
};

TEST(Resample, MonoAt16kHzLagsByOneSample) {
    Capture c(16000, 1);
    // At 16 kHz each output is the previous input: the first is the initial last value 0.0, so
    // inputs 0.25, -0.5, 0.75 give 0.0, 0.25, -0.5 and 0.75 is kept as last.
    EXPECT_EQ(c.feed({0.25f, -0.5f, 0.75f}), (std::vector<float>{0.0f, 0.25f, -0.5f}));
    EXPECT_EQ(c.feed({0.125f, 1.0f}), (std::vector<float>{0.75f, 0.125f}));
    EXPECT_EQ(c.state.last, 1.0f);
    EXPECT_EQ(c.state.position, 0.0);
}

TEST(Resample, At48kHzTakesEveryThirdSampleFromIndexMinusOne) {
    Capture c(48000, 1);
    std::vector<std::int16_t> input(960);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::int16_t>(i + 1);
    // Index -1 is the initial 0.0; int16 inputs are divided by 32768.
    const auto value = [&](long index) { return index < 0 ? 0.0f : static_cast<float>(input[index]) / 32768.0f; };

    for (std::size_t call = 0; call < 2; ++call) {
        // Each 480-frame callback yields 160 outputs and leaves the position at 0.0, so the second
        // callback continues exactly where the first stopped.
        on_input_frames(c.state, std::span<const std::int16_t>(input.data() + call * 480, 480));
        EXPECT_EQ(c.state.position, 0.0) << "call " << call;
        ASSERT_EQ(c.chunks->size(), call + 1);
        const std::vector<float>& out = c.chunks->back();
        ASSERT_EQ(out.size(), 160u);
        for (std::size_t j = 0; j < out.size(); ++j) {
            const long index = static_cast<long>(call * 480 + 3 * j) - 1;  // -1, 2, 5, ... 476, 479, ...
            ASSERT_EQ(out[j], value(index)) << "call " << call << " output " << j;
        }
    }
}

TEST(Resample, At44_1kHzInterpolatesAcrossCallbacks) {
    // A ramp whose value at global index i is i + 1, so the sample before
    // index 0 (the initial 0.0) continues it and every output is its own read
    // position: k × 2.75625 for the k-th output of the whole stream.
    Capture c(44100, 1);
    // No callback ends at a whole read position (441, 882), where the
    // accumulated position may lie a hair to either side.
    const std::vector<std::size_t> sizes = {100, 1, 37, 300, 440, 5};
    // start is the global index of the callback's first input; k is the global index of the next
    // expected output.
    std::size_t start = 0;
    std::size_t k = 0;
    for (std::size_t size : sizes) {
        std::vector<float> x(size);
        for (std::size_t i = 0; i < size; ++i) x[i] = static_cast<float>(start + i + 1);
        const std::vector<float> out = c.feed(x);
        // Outputs k with k × 441 / 160 inside [start, start + size), counted
        // in whole numbers.
        std::size_t expected = 0;
        while ((k + expected) * 441 < (start + size) * 160) ++expected;
        // Example: the first callback has 100 inputs; outputs k with k × 441 < 100 × 160 = 16000
        // are k = 0 to 36, so 37 outputs.
        ASSERT_EQ(out.size(), expected) << "callback at " << start;
        for (std::size_t j = 0; j < out.size(); ++j, ++k) {
            const double exact = static_cast<double>(k) * 2.75625;
            // Every 160th output lands exactly on an input, since 160 × 2.75625 = 441, so it must
            // equal that value bit for bit; the others must not be whole numbers.
            if (k % 160 == 0) {
                EXPECT_EQ(out[j], static_cast<float>(exact)) << "output " << k << " at a whole position";
            } else {
                EXPECT_NEAR(out[j], exact, 1e-4) << "output " << k;
                EXPECT_NE(out[j], std::floor(out[j])) << "output " << k << " lies between two inputs";
            }
        }
        start += size;
    }
    EXPECT_EQ(k, 321u);  // whole numbers k with k × 441 < 883 × 160
}

TEST(Resample, At8kHzYieldsSamplesAndMidpoints) {
    Capture c(8000, 1);
    // At 8 kHz each input yields the previous input and then the midpoint to it: from 0.0, inputs
    // 1, 3, -2 give 0, 0.5, 1, 2, 3, 0.5, and the kept -2 starts the next call.
    EXPECT_EQ(c.feed({1.0f, 3.0f, -2.0f}), (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 0.5f}));
    EXPECT_EQ(c.feed({4.0f}), (std::vector<float>{-2.0f, 1.0f}));
}

TEST(Resample, CallbackWithoutFramesChangesNothing) {
    Capture c(48000, 2);
    c.feed({0.5f, 0.5f, 0.25f, 0.25f});
    // A full copy, so position and last can be compared after the empty callback.
    const CaptureState before = c.state;
    const float level_before = c.level->load();
    // No frames means no chunk, no level update and no change of state.
    EXPECT_TRUE(c.feed({}).empty());
    EXPECT_EQ(c.chunks->size(), 1u);
    EXPECT_EQ(c.state.position, before.position);
    EXPECT_EQ(c.state.last, before.last);
    EXPECT_EQ(c.level->load(), level_before);
}

TEST(Resample, OneFrameBeforeTheNextReadPositionYieldsNothing) {
    Capture c(48000, 1);
    c.level->store(0.75f);
    // At 48 kHz a position of 1.0 puts the next output past this single frame, so the frame is
    // kept as last, the position drops to 0.0, the sink is not called and the level keeps 0.75.
    c.state.position = 1.0;
    c.feed({0.5f});
    EXPECT_TRUE(c.chunks->empty());
    EXPECT_EQ(c.state.position, 0.0);
    EXPECT_EQ(c.state.last, 0.5f);
    EXPECT_EQ(c.level->load(), 0.75f);
    // The kept frame is the sample before the next output.
    EXPECT_EQ(c.feed({0.25f}), (std::vector<float>{0.5f}));
}

// Each frame's channels are added in order to a sum starting at -0.0 and divided by the channel
// count; a trailing partial frame is still divided by the full count, so a lone 0.5 in stereo
// gives 0.25.
TEST(Mixdown, FramesAreSummedInOrderFromNegativeZero) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::vector<float> samples;
        std::vector<float> mono;
    };
    const std::vector<Case> cases = {
        {"opposite halves cancel", 2, {0.5f, -0.5f}, {0.0f}},
        {"one side only", 2, {1.0f, 0.0f}, {0.5f}},
        {"trailing partial frame keeps the full divisor", 2, {1.0f, 0.0f, 0.5f}, {0.5f, 0.25f}},
        {"three channels", 3, {0.25f, 0.5f, 0.75f}, {0.5f}},
        {"negative zeros stay negative", 2, {-0.0f, -0.0f}, {-0.0f}},
    };
    for (const Case& k : cases) {
        Capture c(16000, k.channels);
        c.feed(k.samples);
        ASSERT_EQ(c.state.mono, k.mono) << k.name;
        for (std::size_t i = 0; i < k.mono.size(); ++i)
            EXPECT_EQ(std::signbit(c.state.mono[i]), std::signbit(k.mono[i])) << k.name;
    }
}

TEST(Mixdown, IntegerFormatsScaleByPowersOfTwo) {
    // A fresh capture for each sample, so mono.at(0) is that sample's converted value.
    const auto mono_of = [](auto sample) {
        Capture c(16000, 1);
        using T = decltype(sample);
        const T one[] = {sample};
        on_input_frames(c.state, std::span<const T>(one));
        return c.state.mono.at(0);
    };
    // Signed integers are divided by 2^15 or 2^31; unsigned 16-bit values are offset by 32768
    // first, so 0 maps to -1.0, 32768 to 0.0 and 65535 to 32767/32768.
    EXPECT_EQ(mono_of(std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(mono_of(std::int16_t{16384}), 0.5f);
    EXPECT_EQ(mono_of(std::int16_t{32767}), 32767.0f / 32768.0f);
    EXPECT_EQ(mono_of(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(mono_of(std::int32_t{1} << 30), 0.5f);
    // Rounded to a float first: 2^31 - 1 becomes 2^31.
    EXPECT_EQ(mono_of(std::numeric_limits<std::int32_t>::max()), 1.0f);
    EXPECT_EQ(mono_of(std::uint16_t{0}), -1.0f);
    EXPECT_EQ(mono_of(std::uint16_t{32768}), 0.0f);
    EXPECT_EQ(mono_of(std::uint16_t{65535}), 32767.0f / 32768.0f);
}

TEST(Level, IsTheRmsOfTheChunkStoredBeforeTheSinkRuns) {
    Capture c(16000, 1);
    c.feed(std::vector<float>(160, 0.5f));  // the first output is the initial 0.0
    // Because of the one-sample lag, this second chunk is all 0.5, so its RMS is exactly 0.5.
    c.feed(std::vector<float>(160, 0.5f));
    EXPECT_EQ(c.level->load(), 0.5f);
    EXPECT_EQ(c.levels_at_call->back(), 0.5f);

    c.feed(std::vector<float>(160, 0.0f));  // starts with the last 0.5
    c.feed(std::vector<float>(160, 0.0f));
    EXPECT_EQ(c.level->load(), 0.0f);

    // One NaN makes the RMS NaN, and the NaN is both stored and seen by the sink.
    c.feed({0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f});
    EXPECT_TRUE(std::isnan(c.level->load()));
    EXPECT_TRUE(std::isnan(c.levels_at_call->back()));
}

TEST(Sinks, RecordingSinkKeepsEveryChunkAndSendsCopies) {
    auto buffer = std::make_shared<SampleBuffer>();
    auto sent = std::make_shared<std::vector<std::vector<float>>>();
    // Each chunk is appended to the buffer and also handed as a copy to the sender callback.
    SampleSink sink = recording_sink(buffer, [sent](std::vector<float> chunk) { sent->push_back(std::move(chunk)); });
    const float a[] = {0.5f, -0.25f};
    const float b[] = {1.0f};
    sink(a);
    sink(b);
    EXPECT_EQ(buffer->samples, (std::vector<float>{0.5f, -0.25f, 1.0f}));
    EXPECT_EQ(*sent, (std::vector<std::vector<float>>{{0.5f, -0.25f}, {1.0f}}));

    // Releasing the sink releases the sender with it (that closes a channel).
    std::weak_ptr<std::vector<std::vector<float>>> sender_state = sent;
    sent.reset();
    sink = nullptr;
    EXPECT_TRUE(sender_state.expired());
}

// Only appends to the buffer; there is no sender to feed.
TEST(Sinks, TestRecordingSinkAppends) {
    auto buffer = std::make_shared<SampleBuffer>();
    SampleSink sink = test_recording_sink(buffer);
    const float a[] = {0.5f, -0.25f};
    sink(a);
    sink(a);
    EXPECT_EQ(buffer->samples, (std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f}));
}

TEST(Sinks, PeakMeterKeepsTheLargestMagnitudeAndIgnoresNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::vector<float>> chunks;
        float peak;
    };
    // Magnitudes are compared, so -0.7 beats 0.3; NaN samples are skipped, and a meter that saw
    // only NaN or zeros stays at 0.0.
    const std::vector<Case> cases = {
        {"negative wins by magnitude", {{0.1f, -0.7f}, {0.3f}}, 0.7f},
        {"NaN first", {{nan, 0.2f}}, 0.2f},
        {"NaN only", {{nan}}, 0.0f},
        {"silence", {{0.0f, -0.0f}}, 0.0f},
    };
    for (const Case& k : cases) {
        auto peak = std::make_shared<PeakCell>();
        SampleSink sink = peak_meter_sink(peak);
        for (const auto& chunk : k.chunks) sink(chunk);
        EXPECT_EQ(peak->peak, k.peak) << k.name;
    }
}

}  // namespace
}  // namespace quillora::audio
