/*
 * Turns settings and word lists into whisper.cpp inputs and decides whether a fast pass's text
 * needs a full pass. needs_full_pass splits the text with normalized_words, then asks
 * has_repeated_phrase for every run length from 3 up to half the word count.
 */
#include "local_stt/text.h"

#include "common/unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillora::local_stt {

std::vector<float> padded_samples(const std::vector<float>& samples) {
    std::vector<float> out = samples;
    // resize only grows the copy, so input at or above min_samples comes back unchanged.
    if (out.size() < min_samples) out.resize(min_samples, 0.0f);
    return out;
}

std::string whisper_language(std::string_view setting) {
    const std::string text = common::unicode_lowercase(common::trim_unicode(setting));
    if (text.empty() || text == "auto" || text == "multi" || text == "unknown") return "auto";
    // With neither '_' nor '-', find_first_of gives npos and substr keeps the whole text, so "en"
    // stays "en".
    return text.substr(0, text.find_first_of("_-"));
}

std::optional<std::string> prompt_text(const std::vector<std::string>& words) {
    std::string out;
    bool any = false;
    for (const std::string& word : words) {
        const std::string_view trimmed = common::trim_unicode(word);
        if (trimmed.empty()) continue;
        if (any) out += ", ";
        out += trimmed;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

int fast_audio_ctx(std::size_t n_samples) {
    // 17,600 samples (1.1 s) give 55 + 256 = 311 frames; the 1,500 cap is reached from about 24.9
    // s (398,080 samples).
    const double frames = std::ceil(static_cast<double>(n_samples) / 16000.0 * 50.0 + 256.0);
    return static_cast<int>(std::min(frames, 1500.0));
}

int pass_threads(unsigned reported) {
    if (reported == 0) return 4;
    return static_cast<int>(std::min(reported, 8u));
}

std::vector<std::string> normalized_words(std::string_view raw) {
    const std::string text = common::lossy_utf8(raw);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // Skip white space, then take the piece up to the next white space.
        std::size_t start = i;
        while (start < text.size()) {
            std::size_t next = start;
            // next_code_point moves `next` past one code point, so `start` stops on the first
            // non-space code point.
            if (!common::is_white_space(common::next_code_point(text, next))) break;
            start = next;
        }
        std::size_t end = start;
        while (end < text.size()) {
            std::size_t next = end;
            if (common::is_white_space(common::next_code_point(text, next))) break;
            end = next;
        }
        i = end;
        // This is true only when white space ran to the end of the text.
        if (start == end) continue;
        const auto not_alphanumeric = [](std::int32_t c) { return !common::is_alphanumeric(c); };
        const std::string_view piece =
            common::trim_code_points(std::string_view(text).substr(start, end - start), not_alphanumeric);
        if (!piece.empty()) words.push_back(common::unicode_lowercase(piece));
    }
    return words;
}

bool has_repeated_phrase(const std::vector<std::string>& words, std::size_t k) {
    const std::size_t n = words.size();
    if (k == 0 || 2 * k > n) return false;
    // The second run must fit, so with n = 6 and k = 3 only i = 0 is tested.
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
    // Starting at 3 means a repeated single word or word pair never triggers a full pass: "a b c a
    // b c" does, "yes yes no no ok ok" does not.
    for (std::size_t k = 3; k <= n / 2; ++k)
        if (has_repeated_phrase(words, k)) return true;
    return false;
}

}  // namespace quillora::local_stt
