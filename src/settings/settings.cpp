/*
 * Converts the Settings record to and from JSON and to and from settings.json. Reading goes
 * through RecordReader, which is given the accepted keys and an alias, and failures surface as
 * JsonError. Each key present overwrites its field in a fresh Settings, so absent keys keep their
 * defaults. Writing emits every field in record order. write_settings refuses text longer than
 * max_settings_file_bytes, the same limit load_settings_file reads, so a saved file stays within
 * what start-up reads. load_settings_file turns any thrown failure into nullopt after trying to
 * set the file aside.
 */
#include "settings/settings.h"

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

#include <array>
#include <stdexcept>

namespace quillora::settings {
using common::JsonError;
using common::JsonValue;
using common::JsonWriter;
using common::RecordReader;

namespace {

// Accepted spellings, in the order error messages list them.
constexpr std::array<std::string_view, 5> provider_names = {"local", "deepgram", "openai", "sarvam", "smallest"};
// Indexed by the Hotkey values 0 to 3: to_string looks a name up by the enum value, and
// read_settings casts the index read_variant answers back to Hotkey.
constexpr std::array<std::string_view, 4> hotkey_names = {"fn", "right_command", "right_option", "right_control"};

SttProvider read_provider(const JsonValue& v) {
    // Index 0 ("local") becomes local, and every other accepted spelling, such as deepgram or
    // openai, reads as sarvam; the next save therefore writes "sarvam".
    return read_variant(v, provider_names) == 0 ? SttProvider::local : SttProvider::sarvam;
}

DictWord read_dict_word(const JsonValue& v) {
    // A bare string is the word alone: "Kubernetes" gives word Kubernetes with an empty hint and
    // an empty category.
    if (v.is_string()) return DictWord{v.as_string(), "", ""};
    // Anything that is not a bare string must be a full entry; every other
    // shape reports the same untagged-form failure.
    try {
        // The empty message is never seen; the catch below replaces it.
        if (!v.is_object() && !v.is_array()) throw JsonError("");
        // Only word is required; hint and category stay empty when absent.
        RecordReader r(v, "struct variant DictWordRepr::Full", {"word", "hint", "category"});
        DictWord w;
        w.word = common::read_string(r.require("word"));
        if (auto* h = r.get("hint")) w.hint = common::read_string(*h);
        if (auto* c = r.get("category")) w.category = common::read_string(*c);
        return w;
    } catch (const JsonError&) {
        throw JsonError("data did not match any variant of untagged enum DictWordRepr");
    }
}

Replacement read_replacement(const JsonValue& v) {
    RecordReader r(v, "struct Replacement", {"from", "to"});
    return Replacement{common::read_string(r.require("from")), common::read_string(r.require("to"))};
}

template <class T, class F>
std::vector<T> read_list(const JsonValue& v, F read_one) {
    // Anything but an array fails with the "a sequence" type error, and one bad item throws for
    // the whole list, so no partial list is kept.
    if (!v.is_array()) common::fail_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) out.push_back(read_one(item));
    return out;
}

}  // namespace

// Any value other than local is written as "sarvam".
std::string_view to_string(SttProvider p) { return p == SttProvider::local ? "local" : "sarvam"; }
std::string_view display_name(SttProvider p) { return p == SttProvider::local ? "Local" : "Sarvam"; }
std::string_view to_string(Hotkey h) { return hotkey_names[static_cast<std::size_t>(h)]; }

Settings read_settings(const JsonValue& value) {
    // The last argument accepts "vocabulary" as another key for dictionary.
    RecordReader r(value, "struct Settings",
                   {"stt_provider", "stt_language", "local_model", "hotkey", "max_recording_mins", "dictionary",
                    "replacements", "save_history", "user_name", "onboarded"},
                   {{"vocabulary", "dictionary"}});
    Settings s;
    // Each field starts from the Settings default: a file holding only hotkey keeps stt_provider
    // sarvam and max_recording_mins 20.
    if (auto* v = r.get("stt_provider")) s.stt_provider = read_provider(*v);
    if (auto* v = r.get("stt_language")) s.stt_language = common::read_string(*v);
    if (auto* v = r.get("local_model")) s.local_model = common::read_string(*v);
    if (auto* v = r.get("hotkey")) s.hotkey = static_cast<Hotkey>(read_variant(*v, hotkey_names));
    if (auto* v = r.get("max_recording_mins")) s.max_recording_mins = common::read_u32(*v);
    if (auto* v = r.get("dictionary")) s.dictionary = read_list<DictWord>(*v, read_dict_word);
    if (auto* v = r.get("replacements")) s.replacements = read_list<Replacement>(*v, read_replacement);
    if (auto* v = r.get("save_history")) s.save_history = common::read_bool(*v);
    if (auto* v = r.get("user_name")) s.user_name = common::read_string(*v);
    if (auto* v = r.get("onboarded")) s.onboarded = common::read_bool(*v);
    return s;
}

Settings read_settings_text(std::string_view text) { return read_settings(common::parse_json(text)); }

void write_settings_value(JsonWriter& w, const Settings& s) {
    w.begin_object();
    w.key("stt_provider");
    w.string(to_string(s.stt_provider));
    w.key("stt_language");
    w.string(s.stt_language);
    w.key("local_model");
    w.string(s.local_model);
    w.key("hotkey");
    w.string(to_string(s.hotkey));
    w.key("max_recording_mins");
    w.uint(s.max_recording_mins);
    w.key("dictionary");
    w.begin_array();
    for (const auto& d : s.dictionary) {
        w.begin_object();
        w.key("word");
        w.string(d.word);
        w.key("hint");
        w.string(d.hint);
        w.key("category");
        w.string(d.category);
        w.end_object();
    }
    w.end_array();
    w.key("replacements");
    w.begin_array();
    for (const auto& rep : s.replacements) {
        w.begin_object();
        w.key("from");
        w.string(rep.from);
        w.key("to");
        w.string(rep.to);
        w.end_object();
    }
    w.end_array();
    w.key("save_history");
    w.boolean(s.save_history);
    w.key("user_name");
    w.string(s.user_name);
    w.key("onboarded");
    w.boolean(s.onboarded);
    w.end_object();
}

std::string settings_json(const Settings& s) {
    JsonWriter w(/*pretty=*/true);
    write_settings_value(w, s);
    return w.take();
}

void write_settings(const std::filesystem::path& path, const Settings& s) {
    // A file the next start could not read would cost the user every setting
    // at that start; refusing now keeps the old file and tells why.
    const std::string text = settings_json(s);
    // 1 << 20 is 1,048,576 bytes; text one byte longer is refused before anything is written.
    if (text.size() > max_settings_file_bytes)
        throw std::runtime_error(
            "The settings are too large to save (over 1 MB); shorten the dictionary, the "
            "snippets or the name.");
    // Mode 0600 gives read and write to the owner only.
    common::write_file_atomic(path, text, 0600);
}

// Settings holds only enums, numbers, strings and vectors of strings, so its copy constructor
// already makes an independent copy.
Settings clone_settings(const Settings& s) { return s; }

std::string normalize_local_model(std::string_view value) {
    // The comparison is exact, so "Small" or " base" become "auto".
    if (value == "auto" || value == "base" || value == "small") return std::string(value);
    return "auto";
}

std::optional<Settings> load_settings_file(const std::filesystem::path& path) {
    try {
        // Far beyond any real settings; past it the file counts as unreadable.
        auto text = common::read_file(path, max_settings_file_bytes);
        // A nullopt from read_file is answered without setting anything aside; only a thrown
        // failure reaches the catch below.
        if (!text) return std::nullopt;
        Settings s = read_settings_text(*text);
        s.local_model = normalize_local_model(s.local_model);
        return s;
    } catch (const std::exception&) {
        if (auto moved = common::set_aside(path))
            common::log_line("settings", "set aside unreadable " + path.filename().string() + " as " +
                                             moved->filename().string());
        return std::nullopt;
    }
}

}  // namespace quillora::settings
