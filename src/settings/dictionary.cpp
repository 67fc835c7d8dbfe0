/*
 * Applies the dictionary and replacement lists to a text by case-insensitive substring
 * replacement. apply_dictionary passes one text and a running count through
 * replace_case_insensitive, once for each usable entry. That function lower-cases both sides,
 * finds non-overlapping matches in the lowered text and splices the replacement into the original
 * at the same offsets. When those offsets cannot be used on the original, it falls back to
 * replace_exact on the unlowered text.
 */
#include "settings/dictionary.h"

#include "common/unicode.h"

#include <vector>

namespace quillora::settings {

namespace {

// True at the end of the string or at any byte that is not a UTF-8 continuation byte (10xxxxxx):
// 0xC3 starts a character, while 0xA9 does not.
bool is_char_boundary(std::string_view s, std::size_t offset) {
    return offset >= s.size() || (static_cast<unsigned char>(s[offset]) & 0xC0) != 0x80;
}

// Start offsets of the non-overlapping matches, searched left to right.
std::vector<std::size_t> find_matches(std::string_view haystack, std::string_view needle) {
    std::vector<std::size_t> found;
    // An empty needle would match at every offset without advancing, so it yields no matches.
    if (needle.empty()) return found;
    std::size_t from = 0;
    while (from <= haystack.size()) {
        std::size_t at = haystack.find(needle, from);
        if (at == std::string_view::npos) break;
        found.push_back(at);
        // Resuming past the whole match keeps matches apart: "aa" in "aaaa" gives offsets 0 and 2,
        // not 0, 1 and 2.
        from = at + needle.size();
    }
    return found;
}

std::string replace_exact(std::string_view text, std::string_view pattern, std::string_view replacement) {
    std::string out;
    std::size_t last = 0;
    for (std::size_t at : find_matches(text, pattern)) {
        out.append(text.substr(last, at - last));
        out.append(replacement);
        last = at + pattern.size();
    }
    out.append(text.substr(last));
    return out;
}

}  // namespace

ReplaceResult replace_case_insensitive(std::string text, std::uint32_t count, std::string_view pattern,
                                       std::string_view replacement) {
    const std::string lower_pattern = common::unicode_lowercase(pattern);
    // An empty lowered pattern leaves both the text and the count unchanged.
    if (lower_pattern.empty()) return {std::move(text), count};

    const std::string lower_text = common::unicode_lowercase(text);
    const std::vector<std::size_t> matches = find_matches(lower_text, lower_pattern);
    if (matches.empty()) return {std::move(text), count};
    count += static_cast<std::uint32_t>(matches.size());

    // The offsets found in the lower-cased text only carry over when it has
    // the same length and every match starts and ends on a character of the
    // original; characters that grow and others that shrink can keep the
    // total length while shifting what lies between.
    bool offsets_carry_over = lower_text.size() == text.size();
    for (std::size_t i = 0; offsets_carry_over && i < matches.size(); ++i)
        offsets_carry_over = is_char_boundary(text, matches[i]) &&
                             is_char_boundary(text, matches[i] + lower_pattern.size());
    if (!offsets_carry_over) return {replace_exact(text, pattern, replacement), count};

    // Example: text "Hello World", pattern "world", replacement "Earth". The lowered text matches
    // at 6 with length 5, so out is "Hello " + "Earth" + "", giving "Hello Earth" and a count one
    // higher.
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (std::size_t at : matches) {
        out.append(text, last, at - last);
        out.append(replacement);
        last = at + lower_pattern.size();
    }
    out.append(text, last);
    return {std::move(out), count};
}

DictionaryResult apply_dictionary(const Settings& settings, std::string_view text) {
    // r carries the text and the running count from entry to entry, so each entry works on the
    // output of the ones before it.
    ReplaceResult r{std::string(text), 0};
    for (const DictWord& entry : settings.dictionary) {
        const std::string_view hint = common::trim_unicode(entry.hint);
        const std::string_view word = common::trim_unicode(entry.word);
        if (hint.empty() || word.empty()) continue;
        r = replace_case_insensitive(std::move(r.text), r.count, hint, word);
    }
    for (const Replacement& snippet : settings.replacements) {
        const std::string_view from = common::trim_unicode(snippet.from);
        if (from.empty()) continue;
        r = replace_case_insensitive(std::move(r.text), r.count, from, snippet.to);
    }
    // The running count becomes fixes.
    return {std::move(r.text), r.count};
}

}  // namespace quillora::settings
