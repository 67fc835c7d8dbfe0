#pragma once
// The dictation history: its records and the file history.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::common {
class JsonWriter;
}

namespace quillora::history {

struct Dictation {
    std::uint64_t at = 0;  // ms since the Unix epoch; the entry's identity
    std::uint32_t words = 0;
    float audio_secs = 0;
    std::uint32_t latency_ms = 0;
    std::string app;
    std::string provider;  // "local" or "sarvam"
    bool polished = false;
    std::uint32_t dictionary_fixes = 0;
    std::string text;
    bool operator==(const Dictation&) const = default;
};

struct History {
    std::filesystem::path path;
    std::vector<Dictation> entries;  // oldest first
};

// The most entries kept after a dictation is appended.
inline constexpr std::size_t max_entries = 5000;

// Compact JSON array of the entries: the body of history.json and the answer
// of get_history.
std::string serialize_history(const std::vector<Dictation>& entries);
// audio_secs as a JSON number in its shortest form ("2.0"), null when not
// finite.
void serialize_audio_secs(common::JsonWriter& w, float secs);

// Writes the whole list to its path (creating the folder), readable by its
// owner only. The caller holds the history mutex. Throws OsError.
void write_history(const History& h);

enum class RemoveResult { removed, not_found };
// Removes every entry whose `at` equals `at`, keeping the others' order, and
// writes the file once. Nothing matched: not_found, nothing written. A failed
// write throws, with the entries already removed in memory.
RemoveResult remove_dictation(History& h, std::uint64_t at);

// Reads the text of history.json; any broken element fails the whole read
// (throws JsonError).
std::vector<Dictation> read_history_text(std::string_view text);

// history.json as start-up reads it: nullopt when missing or unreadable (an
// unreadable file, which includes anything but a regular file and a file over
// 64 MiB, is set aside so the next save cannot destroy it).
std::optional<std::vector<Dictation>> load_history_file(const std::filesystem::path& path);

}  // namespace quillora::history
