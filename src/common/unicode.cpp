/*
 * Implements the Unicode helpers on ICU. next_code_point decodes one sequence with ICU's U8_NEXT,
 * and validation, lossy repair and the word and code-point counts all walk text through it by way
 * of for_each_code_point, so they agree on where an ill-formed sequence starts and ends.
 * Classification and lower-casing call ICU's property and case-mapping functions directly.
 */
#include "common/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace quillora::common {

std::int32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU counts in int32_t; a sequence is at most four bytes, so a window
    // from `i` keeps longer texts in range.
    const std::size_t window = std::min<std::size_t>(text.size() - i, 4);
    std::int32_t offset = 0;
    UChar32 c;
    // U8_NEXT moves offset past the bytes it used and sets c negative for an ill-formed subpart.
    // It always uses at least the lead byte, so `i` moves forward and callers' loops end.
    U8_NEXT(s + i, offset, static_cast<std::int32_t>(window), c);
    i += static_cast<std::size_t>(offset);
    return c;
}

bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
        if (next_code_point(s, i) < 0) return false;
    return true;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    // Well-formed sequences are copied as their own bytes, so valid text comes back unchanged.
    for_each_code_point(bytes, [&](std::size_t begin, std::size_t end, std::int32_t c) {
        if (c < 0)
            out += replacement;
        else
            out.append(bytes.substr(begin, end - begin));
    });
    return out;
}

// The sign check keeps the negative values that stand for ill-formed sequences away from ICU.
bool is_white_space(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alphanumeric(std::int32_t c) {
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_unicode(std::string_view text) { return trim_code_points(text, is_white_space); }

std::string unicode_lowercase(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale gives the language-neutral full mapping (no Turkish or
    // Lithuanian special cases); ICU applies the final-sigma context itself.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::uint32_t count_words(std::string_view text) {
    std::uint32_t words = 0;
    bool in_word = false;
    for_each_code_point(text, [&](std::size_t, std::size_t, std::int32_t c) {
        // A word starts at each code point that is not white space and follows white space or the
        // start of the text, e.g. "  ab c" counts 2. Ill-formed sequences are not white space, so
        // they count as word text.
        const bool space = is_white_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    });
    return words;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for_each_code_point(text, [&](std::size_t, std::size_t, std::int32_t) { ++n; });
    return n;
}

}  // namespace quillora::common
