#pragma once
// Unicode text helpers shared by every module (ICU underneath): UTF-8
// checks and decoding, code-point iteration, white space, lower-casing,
// trimming and counting. Texts are UTF-8 byte strings; a byte sequence that
// is not well-formed UTF-8 is read as one ill-formed unit per maximal
// subpart, which is never white space, a letter or a digit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::common {

// Whether `s` is well-formed UTF-8: no overlong forms, surrogates or values
// past U+10FFFF.
bool is_utf8(std::string_view s);

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view s);

// Bytes read as UTF-8, every ill-formed sequence (each maximal subpart)
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The code point that starts at byte `i` of `text` (i < text.size()); moves
// `i` past it. An ill-formed sequence answers a negative value and `i` moves
// past its maximal subpart.
std::int32_t next_code_point(std::string_view text, std::size_t& i);

// Calls `f(begin, end, c)` for every code point of `text` in order: its byte
// range and its value (negative for an ill-formed sequence).
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t begin = i;
        const std::int32_t c = next_code_point(text, i);
        f(begin, i, c);
    }
}

// Unicode White_Space; false for an ill-formed sequence.
bool is_white_space(std::int32_t c);

// Alphabetic, or a decimal digit, letter number or other number; false for an
// ill-formed sequence.
bool is_alphanumeric(std::int32_t c);

// `text` without its leading and trailing code points for which `drop` holds.
template <class Drop>
std::string_view trim_code_points(std::string_view text, Drop drop) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool kept = false;
    for_each_code_point(text, [&](std::size_t at, std::size_t next, std::int32_t c) {
        if (drop(c)) return;
        if (!kept) begin = at;
        kept = true;
        end = next;
    });
    return kept ? text.substr(begin, end - begin) : std::string_view();
}

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// Full Unicode lower-casing, language-neutral (one character may become
// several; a final sigma becomes ς). Ill-formed sequences become U+FFFD.
std::string unicode_lowercase(std::string_view text);

// Number of maximal runs of code points that are not Unicode white space.
std::uint32_t count_words(std::string_view text);

// Number of code points, each ill-formed sequence counting as one.
std::size_t code_point_count(std::string_view text);

}  // namespace quillora::common
