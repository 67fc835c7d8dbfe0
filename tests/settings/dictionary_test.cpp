/*
 * Tests apply_dictionary and replace_case_insensitive. Each table row gives a fresh Settings its
 * dictionary words and replacements, runs them over a text, and checks the output text and the
 * number of fixes made. The rows cover case-insensitive finding, trimming, non-overlapping
 * matches, later entries working on the output of earlier ones, and Unicode letters whose other
 * case has a different length.
 */
#include "settings/dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora::settings {
namespace {

// Each DictWord lists the word that goes in, then the hint that is found in the text, then a
// category; each Replacement lists a trigger and its text; fixes counts every replacement made by
// both lists.
struct DictionaryCase {
    const char* name;
    std::vector<DictWord> dictionary;
    std::vector<Replacement> replacements;
    std::string text;
    std::string expected;
    std::uint32_t fixes;
};

TEST(ApplyDictionary, Table) {
    // Matches are found left to right and the search resumes after each one: in "aaa" the hint
    // "aa" matches once, leaving "ba" and one fix.
    const DictionaryCase cases[] = {
        {"every letter case is found and the word goes in as stored",
         {{"Quillora", "kwilora", ""}}, {}, "kwilora, Kwilora and KWILORA!", "Quillora, Quillora and Quillora!", 3},
        {"matches do not overlap", {{"b", "aa", ""}}, {}, "aaa", "ba", 1},
        {"a match inside a longer word counts", {{"dog", "cat", ""}}, {}, "Concatenate", "Condogenate", 1},
        {"hint and word are trimmed of Unicode white space",
         {{"\u3000the\u00a0", "\u00a0teh\t", ""}}, {}, "TEH end", "the end", 1},
        {"a blank hint or a blank word does nothing",
         {{"word", " \u00a0 ", ""}, {"  ", "hello", ""}, {"", "", ""}}, {}, "hello word", "hello word", 0},
        {"a trigger is trimmed, its text is not",
         {}, {{" brb ", " be right back "}}, "ok BRB then", "ok  be right back  then", 1},
        {"an empty text deletes the trigger", {}, {{"um ", ""}}, "um, Um hello", ",  hello", 2},
        {"a blank trigger does nothing", {}, {{" ", "x"}}, "a b", "a b", 0},
        {"a later entry sees what an earlier one put in",
         {{"Quillora Ultra", "quill ultra", ""}, {"ULTRA", "ultra", ""}}, {{"ULTRA", "Ultra™"}},
         "quill ultra", "Quillora Ultra™", 3},
        {"a final capital sigma matches a final small sigma", {{"street", "οδος", ""}}, {}, "ΟΔΟΣ 5", "street 5", 1},
        {"U+0130 makes the text longer: only the exact case is replaced, every match counts",
         {{"yes", "x", ""}}, {}, "İ x X", "İ yes X", 2},
        {"same total length but shifted characters: no replacement inside a character",
         {{"omega", "ω", ""}}, {}, "İ\u2126", "İ\u2126", 1},
        {"nothing to match", {{"b", "a", ""}}, {{"z", "y"}}, "", "", 0},
    };
    // Every row gets its own Settings, so no entries carry over from one row to the next.
    for (const auto& c : cases) {
        Settings s;
        s.dictionary = c.dictionary;
        s.replacements = c.replacements;
        // Worked case: dictionary "quill ultra" becomes "Quillora Ultra", the hint "ultra" then
        // matches "Ultra" and makes "Quillora ULTRA", and the replacement turns "ULTRA" into
        // "Ultra™", making three fixes in all.
        const DictionaryResult r = apply_dictionary(s, c.text);
        EXPECT_EQ(r.text, c.expected) << c.name;
        EXPECT_EQ(r.fixes, c.fixes) << c.name;
    }
}

TEST(ReplaceCaseInsensitive, AddsToTheCountItIsGiven) {
    // Three matches of "aB" in any letter case, added to the starting count of 5, give 8.
    const ReplaceResult r = replace_case_insensitive("Ab ab AB", 5, "aB", "x");
    EXPECT_EQ(r.text, "x x x");
    EXPECT_EQ(r.count, 8u);

    // With no match, the text is returned unchanged and the count given is passed back as it is.
    const ReplaceResult none = replace_case_insensitive("abc", 5, "z", "x");
    EXPECT_EQ(none.text, "abc");
    EXPECT_EQ(none.count, 5u);
}

}  // namespace
}  // namespace quillora::settings
