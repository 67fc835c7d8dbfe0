/*
 * Checks the history file format and its storage. `serialize_history` must give exact compact JSON
 * text that `read_history_text` reads back, and a malformed entry must fail the whole read.
 * `remove_dictation` drops entries by `at` and writes the file once. `load_history_file` sets an
 * unreadable file aside instead of replacing it, and written files get mode 0600.
 */
#include "history/history.h"

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace quillora::history {
namespace {

// Only `at`, `audio_secs` and `text` change between entries. Every other field is fixed, so the
// expected JSON below stays predictable.
Dictation entry(std::uint64_t at, float secs, std::string text) {
    Dictation d;
    d.at = at;
    d.words = 2;
    d.audio_secs = secs;
    d.latency_ms = 310;
    d.app = "Firefox";
    d.provider = "local";
    d.text = std::move(text);
    return d;
}

TEST(HistoryFile, WritesExactCompactText) {
    EXPECT_EQ(serialize_history({}), "[]");
    // One list covers three cases: a quote and a newline escaped, UTF-8 bytes written as they are,
    // and an infinite `audio_secs` with a nonzero `dictionary_fixes`.
    std::vector<Dictation> list = {entry(1700000000000, 1.5f, "Hello \"you\"\n"), entry(2, 2.0f, "\xC3\xA9t\xC3\xA9"),
                                   entry(3, 3.0f, "")};
    list[2].dictionary_fixes = 4;
    list[2].audio_secs = std::numeric_limits<float>::infinity();
    // Keys come in a fixed order, 2.0f prints as "2.0", and the infinite length prints as null.
    EXPECT_EQ(serialize_history(list),
              R"([{"at":1700000000000,"words":2,"audio_secs":1.5,"latency_ms":310,"app":"Firefox","provider":"local","polished":false,"dictionary_fixes":0,"text":"Hello \"you\"\n"},)"
              R"({"at":2,"words":2,"audio_secs":2.0,"latency_ms":310,"app":"Firefox","provider":"local","polished":false,"dictionary_fixes":0,"text":"été"},)"
              R"({"at":3,"words":2,"audio_secs":null,"latency_ms":310,"app":"Firefox","provider":"local","polished":false,"dictionary_fixes":4,"text":""}])");
}

TEST(HistoryFile, ReadsBackWhatItWrites) {
    // An integer audio_secs reads as a float, a missing dictionary_fixes as 0,
    // and a null audio_secs (a non-finite length) as not finite.
    auto list = read_history_text(
        R"( [{"at":5,"words":1,"audio_secs":3,"latency_ms":0,"app":"","provider":"sarvam","polished":false,"text":"hi"},
             {"at":6,"words":1,"audio_secs":null,"latency_ms":0,"app":"","provider":"sarvam","polished":false,"text":"x"}] )");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].audio_secs, 3.0f);
    EXPECT_EQ(list[0].dictionary_fixes, 0u);
    EXPECT_FALSE(std::isfinite(list[1].audio_secs));
    // Serializing, reading and serializing again gives the same text.
    EXPECT_EQ(serialize_history(read_history_text(serialize_history(list))), serialize_history(list));
}

TEST(HistoryFile, BrokenEntryFailsWholeRead) {
    // The cases are: no text, a null text, a negative `at`, a repeated key, data after the array,
    // and an object where the array belongs.
    const char* cases[] = {
        R"([{"at":5,"words":1,"audio_secs":3,"latency_ms":0,"app":"","provider":"local","polished":false}])",
        R"([{"at":5,"words":1,"audio_secs":3,"latency_ms":0,"app":"","provider":"local","polished":false,"text":null}])",
        R"([{"at":-5,"words":1,"audio_secs":3,"latency_ms":0,"app":"","provider":"local","polished":false,"text":""}])",
        R"([{"at":5,"at":5,"words":1,"audio_secs":3,"latency_ms":0,"app":"","provider":"local","polished":false,"text":""}])",
        R"([] x)",
        R"({})",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_THROW(read_history_text(c), common::JsonError);
    }
}

TEST(HistoryRemove, DropsEverySharedAtAndWritesOnce) {
    test::TempDir dir;
    History h{dir.path() / "history.json", {entry(1, 1, "a"), entry(7, 1, "b"), entry(2, 1, "c"), entry(7, 1, "d")}};
    // An `at` that matches nothing leaves the file unwritten: the file did not exist and still
    // does not.
    EXPECT_EQ(remove_dictation(h, 9), RemoveResult::not_found);
    EXPECT_FALSE(std::filesystem::exists(h.path));  // nothing written

    // Both entries with `at` 7 go in one call. The others keep their order, and the file holds
    // exactly their serialization.
    EXPECT_EQ(remove_dictation(h, 7), RemoveResult::removed);
    ASSERT_EQ(h.entries.size(), 2u);
    EXPECT_EQ(h.entries[0].text, "a");
    EXPECT_EQ(h.entries[1].text, "c");
    EXPECT_EQ(common::read_file(h.path).value(), serialize_history(h.entries));
}

TEST(HistoryRemove, FailedWriteKeepsRemovalInMemory) {
    test::TempDir dir;
    // A regular file where the history's folder should be makes the write fail.
    common::write_file_atomic(dir.path() / "blocker", "");  // a file where the folder should be
    History h{dir.path() / "blocker" / "history.json", {entry(1, 1, "a"), entry(2, 1, "b")}};
    // The OsError reaches the caller after the entry is already gone from `h.entries`.
    EXPECT_THROW(remove_dictation(h, 1), common::OsError);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].text, "b");
}

TEST(HistoryFile, UnreadableFileIsSetAsideNotLost) {
    test::TempDir dir;
    const auto path = dir.path() / "history.json";
    // A truncated array cannot be parsed.
    common::write_file_atomic(path, "[{\"at\":1");
    EXPECT_FALSE(load_history_file(path).has_value());
    // Writing over it gives "[]". The old bytes remain in exactly one sibling file whose name
    // starts with "history.json.unreadable-".
    write_history(History{path, {}});
    EXPECT_EQ(common::read_file(path).value(), "[]");
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("history.json.unreadable-")) {
            ++kept;
            EXPECT_EQ(common::read_file(e.path()).value(), "[{\"at\":1");
        }
    EXPECT_EQ(kept, 1);
}

TEST(HistoryFile, AFifoOrAFileOver64MebibytesIsSetAsideWithoutWaiting) {
    {
        test::TempDir dir;
        const auto path = dir.path() / "history.json";
        // Larger than the other records may be, and still read.
        common::write_file_atomic(path, "[]" + std::string((1 << 20) + 1, ' '));
        EXPECT_TRUE(load_history_file(path).has_value());
        // A sparse file of 64 MiB plus one byte is refused and set aside once, without its bytes
        // having to be on disk.
        test::make_sparse_file(path, (std::uintmax_t{64} << 20) + 1);
        EXPECT_FALSE(load_history_file(path).has_value());
        EXPECT_EQ(test::set_aside_copies(path).size(), 1u);
    }
    {
        test::TempDir dir;
        const auto path = dir.path() / "history.json";
        // With no writer, reading a FIFO would block. The load returns, and the FIFO itself is
        // what gets set aside.
        test::Fifo fifo(path);
        EXPECT_FALSE(load_history_file(path).has_value());
        ASSERT_EQ(test::set_aside_copies(path).size(), 1u);
        EXPECT_TRUE(std::filesystem::is_fifo(test::set_aside_copies(path)[0]));
    }
}

TEST(HistoryFile, SavedOwnerOnlyWhateverTheUmask) {
    test::TempDir dir;
    // Under umask 022 a new file would normally get 0644.
    test::UmaskScope umask(022);
    History h{dir.path() / "history.json", {entry(1, 1, "private")}};
    write_history(h);
    EXPECT_EQ(test::file_mode(h.path), 0600u);
    // The file's mode is widened by hand; the rewrite from `remove_dictation` brings it back to
    // 0600.
    std::filesystem::permissions(h.path, std::filesystem::perms(0644));
    EXPECT_EQ(remove_dictation(h, 1), RemoveResult::removed);
    EXPECT_EQ(test::file_mode(h.path), 0600u);
}

}  // namespace
}  // namespace quillora::history
