/*
 * Converts the dictation history between its records and the JSON array stored in history.json.
 * Loading parses the whole text and reads each element strictly into a Dictation. Saving
 * serializes every entry and replaces the file atomically. remove_dictation edits the in-memory
 * list and then saves it.
 */
#include "history/history.h"

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

#include <algorithm>
#include <limits>

namespace quillora::history {
using common::JsonValue;
using common::JsonWriter;

namespace {

Dictation read_dictation(const JsonValue& v) {
    // Each record is read by the listed field names; every field except dictionary_fixes is
    // required.
    common::RecordReader r(v, "struct Dictation",
                           {"at", "words", "audio_secs", "latency_ms", "app", "provider", "polished",
                            "dictionary_fixes", "text"});
    Dictation d;
    d.at = common::read_u64(r.require("at"));
    d.words = common::read_u32(r.require("words"));
    // A non-finite length was written as null; read it back as such so the
    // program never writes a file it cannot read.
    const JsonValue& secs = r.require("audio_secs");
    d.audio_secs = secs.is_null() ? std::numeric_limits<float>::quiet_NaN() : common::read_f32(secs);
    d.latency_ms = common::read_u32(r.require("latency_ms"));
    d.app = common::read_string(r.require("app"));
    d.provider = common::read_string(r.require("provider"));
    d.polished = common::read_bool(r.require("polished"));
    // An entry without dictionary_fixes keeps the default 0.
    if (auto* f = r.get("dictionary_fixes")) d.dictionary_fixes = common::read_u32(*f);
    d.text = common::read_string(r.require("text"));
    return d;
}

}  // namespace

void serialize_audio_secs(JsonWriter& w, float secs) { w.f32(secs); }

std::string serialize_history(const std::vector<Dictation>& entries) {
    JsonWriter w;
    w.begin_array();
    for (const auto& d : entries) {
        w.begin_object();
        w.key("at");
        w.uint(d.at);
        w.key("words");
        w.uint(d.words);
        w.key("audio_secs");
        serialize_audio_secs(w, d.audio_secs);
        w.key("latency_ms");
        w.uint(d.latency_ms);
        w.key("app");
        w.string(d.app);
        w.key("provider");
        w.string(d.provider);
        w.key("polished");
        w.boolean(d.polished);
        w.key("dictionary_fixes");
        // The count is always written, even when 0, so a file saved here never lacks the field.
        w.uint(d.dictionary_fixes);
        w.key("text");
        w.string(d.text);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

// Owner-only: it holds everything the user dictated.
void write_history(const History& h) { common::write_file_atomic(h.path, serialize_history(h.entries), 0600); }

RemoveResult remove_dictation(History& h, std::uint64_t at) {
    // Looking for a match first means an unmatched timestamp neither changes the list nor touches
    // the file.
    auto first = std::find_if(h.entries.begin(), h.entries.end(), [&](const Dictation& d) { return d.at == at; });
    if (first == h.entries.end()) return RemoveResult::not_found;
    // remove_if starts at the first match, since nothing before it can match; duplicate timestamps
    // are all removed.
    h.entries.erase(std::remove_if(first, h.entries.end(), [&](const Dictation& d) { return d.at == at; }),
                    h.entries.end());
    write_history(h);
    return RemoveResult::removed;
}

std::vector<Dictation> read_history_text(std::string_view text) {
    JsonValue v = common::parse_json(text);
    // Any top-level value other than an array fails before any element is read.
    if (!v.is_array()) common::fail_invalid_type(v, "a sequence");
    std::vector<Dictation> out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) out.push_back(read_dictation(item));
    return out;
}

std::optional<std::vector<Dictation>> load_history_file(const std::filesystem::path& path) {
    try {
        // Far beyond any real history; past it the file counts as unreadable.
        auto text = common::read_file(path, std::size_t{64} << 20);
        // No text, as for a missing file, is not an error and leaves the file alone.
        if (!text) return std::nullopt;
        return read_history_text(*text);
    } catch (const std::exception&) {
        // Only a successful set-aside is logged; either way the caller gets nullopt.
        if (auto moved = common::set_aside(path))
            common::log_line("history", "set aside unreadable " + path.filename().string() + " as " +
                                            moved->filename().string());
        return std::nullopt;
    }
}

}  // namespace quillora::history
