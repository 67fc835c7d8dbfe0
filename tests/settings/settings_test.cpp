/*
 * Tests reading settings JSON text, writing the settings file, and loading that file at start-up.
 * read_settings_text is checked for the exact error text of each bad input and for every accepted
 * form: aliases, the map form of an enum, the array form of the whole object, and skipped unknown
 * keys. write_settings is checked for byte-exact pretty output, for an owner-only mode, for
 * writing through a symlink and for its size bound. load_settings_file is checked for normalising
 * the model name and for moving aside files it will not read. Writing and start-up reading share
 * one bound, max_settings_file_bytes.
 */
#include "settings/settings.h"

#include "common/files.h"
#include "common/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillora::settings {
namespace {

struct ReadCase {
    const char* json;
    const char* error;  // nullptr: the read succeeds
};

// Reads that must fail, with the reader's message.
TEST(SettingsRead, RejectsWithReadersMessage) {
    // "dictionary" and "vocabulary" name one field, so giving both is a duplicate; enum names
    // match only in their exact case; a u32 field takes only integer literals from 0 to
    // 4294967295, so 20.0 and -0 are floats and -5 and 4294967296 are out of range.
    const ReadCase cases[] = {
        {R"({"dictionary":[],"vocabulary":[]})", "duplicate field `dictionary`"},
        {R"({"hotkey":"fn","hotkey":"fn"})", "duplicate field `hotkey`"},
        {R"({"stt_provider":"Sarvam"})",
         "unknown variant `Sarvam`, expected one of `local`, `deepgram`, `openai`, `sarvam`, `smallest`"},
        {R"({"hotkey":"Right_Option"})",
         "unknown variant `Right_Option`, expected one of `fn`, `right_command`, `right_option`, `right_control`"},
        {R"({"max_recording_mins":20.0})", "invalid type: floating point `20.0`, expected u32"},
        {R"({"max_recording_mins":-0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"max_recording_mins":-5})", "invalid value: integer `-5`, expected u32"},
        {R"({"max_recording_mins":"20"})", "invalid type: string \"20\", expected u32"},
        {R"({"max_recording_mins":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"user_name":null})", "invalid type: null, expected a string"},
        {R"({"save_history":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"dictionary":[{"hint":"x"}]})", "data did not match any variant of untagged enum DictWordRepr"},
        {R"({"dictionary":[{"word":"x","hint":null}]})",
         "data did not match any variant of untagged enum DictWordRepr"},
        {R"({"dictionary":[5]})", "data did not match any variant of untagged enum DictWordRepr"},
        {R"({"dictionary":[null]})", "data did not match any variant of untagged enum DictWordRepr"},
        {R"({"replacements":[{"from":"a"}]})", "missing field `to`"},
        {R"({"dictionary":null})", "invalid type: null, expected a sequence"},
        {R"("fn")", "invalid type: string \"fn\", expected struct Settings"},
        {R"(null)", "invalid type: null, expected struct Settings"},
    };
    // SCOPED_TRACE labels each failure with its JSON; only JsonError is caught, so a throw of any
    // other type also fails the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            read_settings_text(c.json);
            ADD_FAILURE() << "read succeeded";
        } catch (const common::JsonError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(SettingsRead, AcceptsEveryForm) {
    Settings expected;
    expected.hotkey = Hotkey::right_option;
    // Every field the text leaves out keeps its default, so the whole struct compares equal.
    EXPECT_EQ(read_settings_text(R"({"hotkey":"right_option"})"), expected);

    // Older engine names mean the cloud engine; the map form of an enum works.
    for (const char* name : {"openai", "deepgram", "smallest", "sarvam"})
        EXPECT_EQ(read_settings_text(std::string(R"({"stt_provider":")") + name + "\"}").stt_provider,
                  SttProvider::sarvam);
    // In the map form the variant name is the key, and a null value reads as that variant.
    EXPECT_EQ(read_settings_text(R"({"stt_provider":{"local":null}})").stt_provider, SttProvider::local);

    // "vocabulary" is the dictionary's second name; bare strings, objects and
    // arrays are all dictionary entries; unknown keys are skipped.
    Settings s = read_settings_text(
        R"({"vocabulary":["Quillora",{"word":"Kubernetes","hint":"cooper netties","extra":1},["GPT","gee pee tee","tech"]],
            "replacements":[{"from":"my sig","to":"Best,\nAnn","x":null},["brb","be right back"]],
            "unknown":{"deep":[1,2]},"max_recording_mins":0,"local_model":"Small"})");
    ASSERT_EQ(s.dictionary.size(), 3u);
    // A bare string gives the word with an empty hint and category; the object form skips its
    // extra key.
    EXPECT_EQ(s.dictionary[0], (DictWord{"Quillora", "", ""}));
    EXPECT_EQ(s.dictionary[1], (DictWord{"Kubernetes", "cooper netties", ""}));
    // The array form holds word, hint and category in that order.
    EXPECT_EQ(s.dictionary[2], (DictWord{"GPT", "gee pee tee", "tech"}));
    // Replacements also take a two-element array form of from and to.
    EXPECT_EQ(s.replacements[1], (Replacement{"brb", "be right back"}));
    // A limit of 0 is accepted by the reader; no range check is made here.
    EXPECT_EQ(s.max_recording_mins, 0u);
    EXPECT_EQ(s.local_model, "Small");  // only start-up normalises

    // The array form holds the values in key order; missing trailing values
    // take their defaults.
    Settings a = read_settings_text(R"(["local","en","base","right_control",600])");
    EXPECT_EQ(a.stt_provider, SttProvider::local);
    EXPECT_EQ(a.stt_language, "en");
    EXPECT_EQ(a.hotkey, Hotkey::right_control);
    EXPECT_EQ(a.max_recording_mins, 600u);
    EXPECT_TRUE(a.save_history);
}

TEST(SettingsFile, WritesExactPrettyText) {
    Settings s;
    s.stt_language = "de";
    s.dictionary = {{"Quillora", "", ""}, {"Tab\t\"q\"\\", "h", "names"}};
    // Fields come out in declaration order with two-space indent and no trailing newline; the
    // second word shows a tab, quote and backslash written as \t, \" and \\. The defaults shown
    // are sarvam, auto, fn and 20 minutes.
    const std::string expected =
        "{\n"
        "  \"stt_provider\": \"sarvam\",\n"
        "  \"stt_language\": \"de\",\n"
        "  \"local_model\": \"auto\",\n"
        "  \"hotkey\": \"fn\",\n"
        "  \"max_recording_mins\": 20,\n"
        "  \"dictionary\": [\n"
        "    {\n"
        "      \"word\": \"Quillora\",\n"
        "      \"hint\": \"\",\n"
        "      \"category\": \"\"\n"
        "    },\n"
        "    {\n"
        "      \"word\": \"Tab\\t\\\"q\\\"\\\\\",\n"
        "      \"hint\": \"h\",\n"
        "      \"category\": \"names\"\n"
        "    }\n"
        "  ],\n"
        "  \"replacements\": [],\n"
        "  \"save_history\": true,\n"
        "  \"user_name\": \"\",\n"
        "  \"onboarded\": false\n"
        "}";
    test::TempDir dir;
    // Neither parent folder exists, so write_settings must create them.
    const auto path = dir.path() / "missing" / "folder" / "settings.json";
    write_settings(path, s);
    EXPECT_EQ(common::read_file(path).value(), expected);
    // Reading the written text back gives equal settings, so writing and reading round-trip.
    EXPECT_EQ(read_settings_text(expected), s);
}

TEST(SettingsFile, StartupReadNormalisesModelAndSetsAsideUnreadableFile) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    // A missing file loads as empty, not as an error.
    EXPECT_FALSE(load_settings_file(path).has_value());

    // The model name "small " with a trailing space normalises to "auto" at start-up, while the
    // vocabulary alias still fills the dictionary.
    common::write_file_atomic(path, R"({"local_model":"small ","vocabulary":["x"]})");
    auto s = load_settings_file(path);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->local_model, "auto");
    EXPECT_EQ(s->dictionary.size(), 1u);

    // A corrupt file reads as absent but is moved aside, so the first save
    // cannot destroy the user's dictionary.
    const std::string corrupt = R"({"dictionary":[{"word":"precious"}],"hotkey":"Fn"})";
    common::write_file_atomic(path, corrupt);
    EXPECT_FALSE(load_settings_file(path).has_value());
    // This save writes a new file; the old bytes survive only in the copy whose name starts
    // settings.json.unreadable-.
    write_settings(path, Settings{});
    int set_aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
            ++set_aside;
            EXPECT_EQ(common::read_file(entry.path()).value(), corrupt);
        }
    }
    // Exactly one set-aside copy exists, so a failed load moves the file once.
    EXPECT_EQ(set_aside, 1);
}

TEST(SettingsFile, AFifoOrAFileOverOneMebibyteIsSetAsideWithoutWaiting) {
    // Two braces plus (1 << 20) - 2 spaces is a valid file of exactly 1,048,576 bytes; adding one
    // space puts it one byte over the bound.
    const std::string at_bound = "{}" + std::string((1 << 20) - 2, ' ');
    {
        test::TempDir dir;
        const auto path = dir.path() / "settings.json";
        common::write_file_atomic(path, at_bound);
        EXPECT_TRUE(load_settings_file(path).has_value());
        common::write_file_atomic(path, at_bound + " ");
        EXPECT_FALSE(load_settings_file(path).has_value());
        ASSERT_EQ(test::set_aside_copies(path).size(), 1u);
        // The set-aside copy keeps all 1,048,577 bytes of the refused file.
        EXPECT_EQ(std::filesystem::file_size(test::set_aside_copies(path)[0]), (1u << 20) + 1);
    }
    {
        test::TempDir dir;
        const auto path = dir.path() / "settings.json";
        // Opening a FIFO for reading would block until a writer appears; the load returns without
        // one, and the FIFO itself is moved aside, leaving no file at the path.
        test::Fifo fifo(path);
        EXPECT_FALSE(load_settings_file(path).has_value());
        ASSERT_EQ(test::set_aside_copies(path).size(), 1u);
        EXPECT_TRUE(std::filesystem::is_fifo(test::set_aside_copies(path)[0]));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(SettingsFile, WritesUpToTheBoundStartUpReadsAndNotOneByteMore) {
    test::TempDir dir;
    const auto path = dir.path() / "settings.json";
    Settings fits;
    // An 'a' needs no escaping and the empty name already writes as "", so each added 'a' grows
    // the file by exactly one byte and the file lands exactly on the bound.
    fits.user_name = std::string(max_settings_file_bytes - settings_json(Settings{}).size(), 'a');
    write_settings(path, fits);
    EXPECT_EQ(std::filesystem::file_size(path), max_settings_file_bytes);
    EXPECT_EQ(load_settings_file(path), fits);

    Settings too_large = fits;
    // One byte over: write_settings refuses before writing anything, so the file still loads as
    // fits and no set-aside copy appears.
    too_large.user_name += 'a';
    try {
        write_settings(path, too_large);
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "The settings are too large to save (over 1 MB); shorten the dictionary, the snippets or the name.");
    }
    EXPECT_EQ(load_settings_file(path), fits);
    EXPECT_TRUE(test::set_aside_copies(path).empty());
}

TEST(SettingsFile, SavedOwnerOnlyWhateverTheUmaskAndThroughALink) {
    test::TempDir dir;
    // Under umask 022 a new file would normally get mode 0644; the file is expected to be 0600
    // whatever the umask is.
    test::UmaskScope umask(022);
    const auto data = dir.path() / "data";
    const auto dotfiles = dir.path() / "dotfiles";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(dotfiles);
    write_settings(dotfiles / "quillora.json", Settings{});
    std::filesystem::permissions(dotfiles / "quillora.json", std::filesystem::perms(0644));
    // The link text is relative, so it resolves from data/ to dotfiles/quillora.json, whose mode
    // is set to 0644 first.
    std::filesystem::create_symlink("../dotfiles/quillora.json", data / "settings.json");

    Settings changed;
    changed.user_name = "Ada";
    // Writing through the link replaces the target's contents and leaves the link in place, and
    // the target ends up 0600.
    write_settings(data / "settings.json", changed);
    EXPECT_TRUE(std::filesystem::is_symlink(data / "settings.json"));
    EXPECT_EQ(common::read_file(dotfiles / "quillora.json").value(), settings_json(changed));
    EXPECT_EQ(test::file_mode(dotfiles / "quillora.json"), 0600u);
    EXPECT_EQ(load_settings_file(data / "settings.json"), changed);

    // A plain new file with no link involved is also saved as 0600.
    write_settings(dir.path() / "plain.json", changed);
    EXPECT_EQ(test::file_mode(dir.path() / "plain.json"), 0600u);
}

}  // namespace
}  // namespace quillora::settings
