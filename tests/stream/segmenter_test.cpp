#include "stream/segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora::stream {
namespace {

// A loud frame (RMS 0.5) is voiced against any noise floor reached here;
// digital silence (RMS 0) never is.
std::vector<float> frames(std::size_t count, float value) { return std::vector<float>(count * frame_samples, value); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(VoiceSegmenter, OnlySilenceIsNeverCut) {
    VoiceSegmenter d;
    // RMS 0.008 is exactly the minimum threshold: not voice.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(d.push(frames(10, 0.008f)).empty());
        EXPECT_LE(d.segment().size(), leading_silence_limit);
    }
    EXPECT_EQ(d.voiced(), 0u);
    EXPECT_FALSE(d.finish().has_value());
}

TEST(VoiceSegmenter, LeadingSilenceKeepsItsLastThreeTenths) {
    VoiceSegmenter d;
    d.push(frames(20, 0.0f));
    EXPECT_EQ(d.segment().size(), 9600u);  // not beyond the limit yet
    d.push(frames(1, 0.0f));
    EXPECT_EQ(d.segment().size(), 4800u);
}

TEST(VoiceSegmenter, ShortSpeechIsCutOnlyOnceTheSegmentHoldsOneSecond) {
    VoiceSegmenter d;
    // 17 voiced frames and 16 of digital silence: 15,840 samples, too short.
    EXPECT_TRUE(d.push(concat({frames(17, 0.5f), frames(16, 0.0f)})).empty());
    EXPECT_EQ(d.silent(), 16u);

    auto cut = d.push(frames(1, 0.0f));  // the 34th frame: 16,320 samples, 17 silent
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 12240u);
    EXPECT_EQ(cut[0][8159], 0.5f);
    EXPECT_EQ(cut[0][8160], 0.0f);
    EXPECT_EQ(d.segment().size(), 4080u);  // eight whole frames and one of 240 samples
    EXPECT_EQ(d.voiced(), 0u);
    EXPECT_EQ(d.silent(), 9u);
}

TEST(VoiceSegmenter, PauseCutLeavesHalfTheSilenceToTheNextSegment) {
    VoiceSegmenter d;
    auto cut = d.push(concat({frames(67, 0.5f), frames(12, 0.0f)}));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 67u * 480 + 2880);
    EXPECT_EQ(d.segment().size(), 2880u);
    EXPECT_EQ(d.voiced(), 0u);
    EXPECT_EQ(d.silent(), 6u);
}

TEST(VoiceSegmenter, SpeechWithoutPauseIsCutAtTheFirstQuietestWindow) {
    VoiceSegmenter d;
    // 30 s of 0.5 in chunks that do not line up with frames. The cut comes
    // with the 934th frame (448,320 samples); every window ties, so the first
    // one wins: 368,000 + 400.
    const std::vector<float> chunk(1000, 0.5f);
    std::vector<std::vector<float>> cuts;
    std::size_t fed = 0;
    std::size_t fed_at_cut = 0;
    while (fed < 480000) {
        for (auto& c : d.push(chunk)) {
            cuts.push_back(std::move(c));
            fed_at_cut = fed + chunk.size();
        }
        fed += chunk.size();
    }
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].size(), 368400u);
    EXPECT_EQ(fed_at_cut, 449000u);  // the chunk that completed frame 934
    const auto last = d.finish();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->size(), 480000u - 368400u);
}

TEST(VoiceSegmenter, LengthCutRightAfterTheLastFullFrame) {
    VoiceSegmenter d;
    EXPECT_TRUE(d.push(frames(933, 0.5f)).empty());
    auto cut = d.push(frames(1, 0.5f));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(d.segment().size(), 79920u);
    EXPECT_EQ(d.voiced(), 167u);  // 166 whole frames and a half one, all loud
    EXPECT_EQ(d.silent(), 0u);
}

TEST(VoiceSegmenter, LengthCutFindsTheQuietestWindow) {
    VoiceSegmenter d;
    std::vector<float> speech = frames(934, 0.5f);
    // A quieter stretch across two windows; the one at 400,000 is quietest.
    for (std::size_t i = 399800; i < 400800; ++i) speech[i] = 0.1f;
    auto cut = d.push(speech);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 400400u);
}

TEST(VoiceSegmenter, TheLastPartialFrameIsKeptButNeverMeasured) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::size_t expected;  // 0: nothing transcribed
    };
    const std::vector<Case> cases = {
        {"five voiced frames and a tail", concat({frames(5, 0.5f), std::vector<float>(100, 0.5f)}), 2500},
        {"four voiced frames; the loud tail does not count", concat({frames(4, 0.5f), std::vector<float>(479, 0.5f)}), 0},
        {"voice, then a pause shorter than a cut", concat({frames(6, 0.5f), frames(3, 0.0f)}), 9 * 480},
    };
    for (const Case& c : cases) {
        VoiceSegmenter d;
        EXPECT_TRUE(d.push(c.audio).empty()) << c.name;
        EXPECT_LT(d.pending().size(), frame_samples) << c.name;
        auto last = d.finish();
        EXPECT_EQ(last ? last->size() : 0u, c.expected) << c.name;
    }
}

TEST(VoiceSegmenter, NoiseFloorFollowsQuietFramesOnly) {
    struct Case {
        float level;
        float noise_after;
    };
    const float quiet = rms(frames(1, 0.01f));
    const Case cases[] = {
        {0.5f, 0.008f},                              // voice leaves it alone
        {0.0f, 0.0f},                                // below the floor: it drops to the frame
        {0.01f, 0.008f + 0.01f * (quiet - 0.008f)},  // above the floor, not voice: 1% of the way
    };
    for (const Case& c : cases) {
        VoiceSegmenter d;
        d.push(frames(1, c.level));
        EXPECT_EQ(d.noise(), c.noise_after) << c.level;
    }
}

TEST(JoinSegmentTexts, TrimsDropsBlanksAndJoinsWithOneSpace) {
    struct Case {
        std::vector<std::string> texts;
        std::string joined;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"  ", "\t\n", "\u3000"}, ""},
        {{" one ", "", "two\u3000", "three"}, "one two three"},
        {{"a  b", " c"}, "a  b c"},
    };
    for (const Case& c : cases) EXPECT_EQ(join_segment_texts(c.texts), c.joined);
}

}  // namespace
}  // namespace quillora::stream
