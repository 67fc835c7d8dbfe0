#pragma once
// The user's vocabulary applied to a recognised text: dictionary entries fix
// how a word gets misheard, replacements turn a spoken trigger into a snippet.
// Matching ignores letter case (full Unicode lower-casing) and word
// boundaries.

#include "settings/settings.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::settings {

struct DictionaryResult {
    std::string text;
    std::uint32_t fixes = 0;  // replacements made, for the history entry
};

// Applies every dictionary entry (trimmed `hint` -> trimmed `word`, both
// non-empty) and then every replacement (trimmed `from` -> `to` as stored), in
// list order, each on the result of the one before. Never fails.
DictionaryResult apply_dictionary(const Settings& settings, std::string_view text);

struct ReplaceResult {
    std::string text;
    std::uint32_t count = 0;
};

// Replaces the non-overlapping matches of `pattern` in `text`, ignoring letter
// case, by `replacement` exactly as given; everything outside the matches
// keeps its case. When lower-casing changes the text's length in bytes (or a
// match would split a character) the offsets of the lower-cased text cannot be
// used on the original, and only exact-case occurrences are replaced; the
// count still grows by the case-insensitive number of matches. Answers the new
// text and `count` plus that number.
ReplaceResult replace_case_insensitive(std::string text, std::uint32_t count, std::string_view pattern,
                                       std::string_view replacement);

}  // namespace quillora::settings
