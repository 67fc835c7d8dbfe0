// The Unicode helpers: decoding with replacement, well-formedness, white
// space, trimming, lower-casing and counting, with ill-formed bytes in every
// place they can be.

#include "common/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillora::common {
namespace {

TEST(UnicodeText, LowercaseAndTrim) {
    EXPECT_EQ(unicode_lowercase("ΣΟΦΟΣ"), "σοφος");  // middle σ, final ς
    EXPECT_EQ(unicode_lowercase("İ"), "i\u0307");
    // U+212A KELVIN SIGN lowercases to ASCII k, so one character can shrink from three bytes to
    // one.
    EXPECT_EQ(unicode_lowercase("ÀB\u212A"), "àbk");
    // Trimming removes Unicode white space such as em space, no-break space and ideographic space,
    // not just ASCII, and it keeps the space inside the text.
    EXPECT_EQ(trim_unicode("\u2003\n a b\u00a0\u3000"), "a b");
    EXPECT_EQ(trim_unicode(" \u00a0 "), "");
    EXPECT_EQ(trim_unicode("\xff x \xff"), "\xff x \xff");  // invalid bytes are not white space
}

TEST(CountWords, RunsOfNonWhiteSpace) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"", 0}, {"   ", 0}, {"one", 1}, {" one  two\tthree\n", 3}, {"a\u00a0b\u2003c", 3}, {"é,ü!", 1},
    };
    // A word is a maximal run of non-white-space code points. Punctuation therefore joins the
    // letters around it, and no-break space and em space separate words.
    for (const auto& [text, words] : cases) EXPECT_EQ(count_words(text), words) << text;
}

TEST(UnicodeText, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    // A maximal subpart is a prefix that some well-formed sequence could start with. E2 82 is one
    // and gets one replacement, but C0, ED A0 and F4 90 can start no well-formed sequence, so each
    // of their bytes is replaced on its own.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain é€😀", "plain é€😀"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xff", "\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong "/"
        {"\xe2\x82", "\xef\xbf\xbd"},              // cut short: one U+FFFD
        {"\xe2\x82x", "\xef\xbf\xbdx"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // a surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},
        {"\xef\xbf\xbe", "\xef\xbf\xbe"},  // a noncharacter is well-formed
    };
    // Every ill-formed case changes under replacement, so is_utf8 must hold exactly when
    // lossy_utf8 leaves the text unchanged.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out) << in;
        EXPECT_EQ(is_utf8(in), in == out) << in;
    }
}

TEST(UnicodeText, CodePointsAndTheirCount) {
    const std::string text = "a\xc3\xa9\xff\xe2\x82 ";
    std::vector<std::pair<std::size_t, std::int32_t>> seen;
    // The callback gets the byte offset where each unit starts and a negative value for each
    // ill-formed subpart. The end offset is ignored here.
    for_each_code_point(text, [&](std::size_t begin, std::size_t, std::int32_t c) {
        seen.emplace_back(begin, c < 0 ? -1 : c);
    });
    // The lone FF at offset 3 and the cut-short E2 82 at offset 4 count as one unit each, so the
    // space lands at offset 6.
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::size_t, std::int32_t>>{{0, 'a'}, {1, 0xe9}, {3, -1}, {4, -1}, {6, ' '}}));
    // Seven bytes give five units: a, é, FF, the E2 82 pair and the space.
    EXPECT_EQ(code_point_count(text), 5u);
    EXPECT_EQ(code_point_count("päss😀"), 5u);
    EXPECT_EQ(code_point_count(""), 0u);
    // Only leading and trailing matches are removed; the inner '-' stays.
    EXPECT_EQ(trim_code_points("--a-b--", [](std::int32_t c) { return c == '-'; }), "a-b");
    EXPECT_TRUE(is_alphanumeric(0x00e9));
    EXPECT_TRUE(is_alphanumeric(0x0663));  // ARABIC-INDIC DIGIT THREE
    EXPECT_FALSE(is_alphanumeric('!'));
    // Negative values, the marker for ill-formed input, are neither alphanumeric nor white space.
    EXPECT_FALSE(is_alphanumeric(-1));
    EXPECT_FALSE(is_white_space(-1));
}

}  // namespace
}  // namespace quillora::common
