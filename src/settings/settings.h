#pragma once
// The user's settings record, its file settings.json and its reading rules.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::common {
class JsonValue;
class JsonWriter;
}

namespace quillora::settings {

enum class SttProvider : std::uint8_t { local = 0, sarvam = 1 };
enum class Hotkey : std::uint8_t { fn = 0, right_command = 1, right_option = 2, right_control = 3 };

std::string_view to_string(SttProvider p);  // "local" / "sarvam"
std::string_view display_name(SttProvider p);  // "Local" / "Sarvam"
std::string_view to_string(Hotkey h);

struct DictWord {
    std::string word;
    std::string hint;
    std::string category;
    bool operator==(const DictWord&) const = default;
};

struct Replacement {
    std::string from;
    std::string to;
    bool operator==(const Replacement&) const = default;
};

struct Settings {
    SttProvider stt_provider = SttProvider::sarvam;
    std::string stt_language;
    std::string local_model = "auto";
    Hotkey hotkey = Hotkey::fn;
    std::uint32_t max_recording_mins = 20;
    std::vector<DictWord> dictionary;
    std::vector<Replacement> replacements;
    bool save_history = true;
    std::string user_name;
    bool onboarded = false;
    bool operator==(const Settings&) const = default;
};

// Reads a Settings record by the record rules (aliases, duplicates, enums,
// DictWord forms). Throws common::JsonError with the reader's message; nothing
// partial is ever answered.
Settings read_settings(const common::JsonValue& value);
// Parses `text` first; a parse failure throws JsonError too.
Settings read_settings_text(std::string_view text);

// The pretty JSON text of settings.json (two-space indent, keys in record
// order, no final newline). Also the JSON form the pages receive.
std::string settings_json(const Settings& s);
void write_settings_value(common::JsonWriter& w, const Settings& s);

// The largest settings.json that start-up reads; a larger file is set aside
// and the defaults are used.
inline constexpr std::size_t max_settings_file_bytes = 1 << 20;

// Writes settings.json whole (creating its folder), readable by its owner
// only. Throws OsError, or std::runtime_error without writing anything when
// the text would be larger than start-up reads.
void write_settings(const std::filesystem::path& path, const Settings& s);

// An independent deep copy.
Settings clone_settings(const Settings& s);

// "auto", "base" and "small" are kept (byte for byte); anything else is "auto".
std::string normalize_local_model(std::string_view value);

// settings.json as start-up reads it: nullopt when missing or unreadable (an
// unreadable file, which includes anything but a regular file and a file over
// max_settings_file_bytes, is set aside so the next save cannot destroy it); a read record gets
// its local_model normalised.
std::optional<Settings> load_settings_file(const std::filesystem::path& path);

}  // namespace quillora::settings
