#include "local_stt/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillora::local_stt {

namespace {

// Decodes one code point of valid UTF-8 at `i` (the text has been made valid
// before); answers it and advances `i`.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
    UChar32 c;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    auto offset = static_cast<std::int32_t>(i);
    U8_NEXT(p, offset, length, c);
    i = static_cast<std::size_t>(offset);
    return c;
}

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The byte range of `text` left after dropping leading and trailing code
// points for which `drop` holds.
template <class Pred>
std::string_view trim_by(std::string_view text, Pred drop) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const UChar32 c = next_code_point(text, i);
        if (!drop(c)) {
            if (!seen) begin = at;
            seen = true;
            end = i;
        }
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::vector<float> padded_samples(const std::vector<float>& samples) {
    std::vector<float> out = samples;
    if (out.size() < min_samples) out.resize(min_samples, 0.0f);
    return out;
}

std::string trim_unicode(std::string_view text) { return std::string(trim_by(text, is_space)); }

std::string whisper_language(std::string_view setting) {
    const std::string text = lower(trim_unicode(setting));
    if (text.empty() || text == "auto" || text == "multi" || text == "unknown") return "auto";
    return text.substr(0, text.find_first_of("_-"));
}

std::optional<std::string> prompt_text(const std::vector<std::string>& words) {
    std::string out;
    bool any = false;
    for (const std::string& word : words) {
        const std::string trimmed = trim_unicode(word);
        if (trimmed.empty()) continue;
        if (any) out += ", ";
        out += trimmed;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

int fast_audio_ctx(std::size_t n_samples) {
    const double frames = std::ceil(static_cast<double>(n_samples) / 16000.0 * 50.0 + 256.0);
    return static_cast<int>(std::min(frames, 1500.0));
}

int pass_threads(unsigned reported) {
    if (reported == 0) return 4;
    return static_cast<int>(std::min(reported, 8u));
}

std::vector<std::string> normalized_words(std::string_view raw) {
    const std::string text = lossy_utf8(raw);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // Skip white space, then take the piece up to the next white space.
        std::size_t start = i;
        while (start < text.size()) {
            std::size_t next = start;
            if (!is_space(next_code_point(text, next))) break;
            start = next;
        }
        std::size_t end = start;
        while (end < text.size()) {
            std::size_t next = end;
            if (is_space(next_code_point(text, next))) break;
            end = next;
        }
        i = end;
        if (start == end) continue;
        const std::string_view piece =
            trim_by(std::string_view(text).substr(start, end - start), [](UChar32 c) { return !is_alphanumeric(c); });
        if (!piece.empty()) words.push_back(lower(piece));
    }
    return words;
}

bool has_repeated_phrase(const std::vector<std::string>& words, std::size_t k) {
    const std::size_t n = words.size();
    if (k == 0 || 2 * k > n) return false;
    for (std::size_t i = 0; i + 2 * k <= n; ++i) {
        if (std::equal(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i + k),
                       words.begin() + static_cast<std::ptrdiff_t>(i + k)))
            return true;
    }
    return false;
}

bool needs_full_pass(std::string_view fast_text) {
    const std::vector<std::string> words = normalized_words(fast_text);
    const std::size_t n = words.size();
    if (n <= 5) return false;
    for (std::size_t k = 3; k <= n / 2; ++k)
        if (has_repeated_phrase(words, k)) return true;
    return false;
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte
        // (which rules out overlong forms, surrogates and values past U+10FFFF).
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid prefix is replaced by one U+FFFD when it is cut short.
        std::size_t good = 1;
        while (good < len && i + good < n) {
            const std::uint8_t c = p[i + good];
            const std::uint8_t min = good == 1 ? lo : 0x80;
            const std::uint8_t max = good == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
            ++good;
        }
        if (good == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += replacement;
        }
        i += good;
    }
    return out;
}

}  // namespace quillora::local_stt
