/*
 * Checks that encode_wav writes a 44-byte header and converts each sample, by reading
 * little-endian fields back out of the bytes. Also checks how language_code maps a language
 * setting to a request code.
 */
#include "ultra/language.h"
#include "ultra/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillora::ultra {
namespace {

// Reads four bytes starting at at as a little-endian unsigned value, shifting in from the highest
// byte down.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Reads two little-endian bytes as one signed 16-bit sample.
std::int16_t i16_at(const std::string& b, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(EncodeWav, EmptyRecordingIsTheBareHeader) {
    const std::string wav = encode_wav({});
    const std::string expected(
        "RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
        "\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
        "data\x00\x00\x00\x00",
        44);
    EXPECT_EQ(wav, expected);
}

// Samples are clamped to [-1, 1] and NaN becomes 0, then each is scaled by 32767 and truncated
// toward zero. For example, 0.25 gives 8191.75, which is kept as 8191, and -0.5 gives -16383. Both
// -2 and negative infinity clamp to -32767.
TEST(EncodeWav, SamplesAreClampedScaledAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> samples = {1.5f, -0.5f, nan, -1.0f, 1.0f, -2.0f, 0.25f, -inf, 0.0f};
    const std::vector<std::int16_t> expected = {32767, -16383, 0, -32767, 32767, -32767, 8191, -32767, 0};

    const std::string wav = encode_wav(samples);
    ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
    // The RIFF size at offset 4 is 36 plus the data bytes. The data size at offset 40 counts the
    // data bytes alone.
    EXPECT_EQ(u32_at(wav, 4), 36 + 2 * samples.size());
    EXPECT_EQ(u32_at(wav, 40), 2 * samples.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(i16_at(wav, 44 + 2 * i), expected[i]) << "sample " << i;
}

// Settings are trimmed, including a no-break space and a tab, and matched case-sensitively. Listed
// two-letter codes gain -IN, and or and od both give od-IN. Hyphenated codes pass unchanged, and
// anything else gives unknown.
TEST(LanguageCode, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "unknown"},       {" hi ", "hi-IN"},       {"HI", "unknown"},   {"or", "od-IN"},
        {"od", "od-IN"},       {"en-GB", "en-GB"},      {"fr", "unknown"},   {"ta", "ta-IN"},
        {"as", "as-IN"},       {"\u00a0en\t", "en-IN"}, {" pt-BR ", "pt-BR"}, {"-", "-"},
        {"ori", "unknown"},    {"hi_IN", "unknown"},
    };
    for (const auto& [setting, code] : cases) EXPECT_EQ(language_code(setting), code) << '"' << setting << '"';
}

}  // namespace
}  // namespace quillora::ultra
