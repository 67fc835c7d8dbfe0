/*
 * Decides at start whether the program was reinstalled over an existing data folder, and holds the
 * resets that follow. check_install_record compares the running executable's stamp with the stamp
 * in install.json and rewrites the record when they differ. It calls the start a reinstall only
 * when the old executable was replaced, no update marker was present, and this version is not
 * later than the recorded one. Versions compare as lists of numbers taken from version_parts.
 */
#include "app/install_record.h"

#include "common/error.h"
#include "common/files.h"
#include "common/unicode.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace quillora::app {

std::string exe_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw common::OsError(errno);
    const auto secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const auto nanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    if (secs < 0 || nanos < 0) throw std::runtime_error("the file was modified before 1970");
    // 64 bits overflow after the year 2554.
    unsigned __int128 total = static_cast<unsigned __int128>(secs) * 1'000'000'000u + static_cast<unsigned>(nanos);
    std::string digits;
    // Digits come out least significant first and are inserted at the front; the do-while gives
    // "0" for a zero total.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(total % 10)));
        total /= 10;
    } while (total != 0);
    return digits;
}

namespace {

std::uint64_t version_number(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Stops before value * 10 + digit would pass UINT64_MAX, so an over-long part reads as 0
        // instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

struct RecordLines {
    std::optional<std::string> path;
    std::optional<std::string> stamp;
    std::string version;
};

RecordLines split_record(std::string_view text) {
    std::vector<std::string> lines;
    // Only the first three lines are kept, and a carriage return is dropped only before a line
    // feed, so "a\r\nb\nc" gives a, b and c. Empty text leaves path and stamp unset, which later
    // means there was no old install.
    while (!text.empty() && lines.size() < 3) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    RecordLines record;
    if (lines.size() > 0) record.path = lines[0];
    if (lines.size() > 1) record.stamp = lines[1];
    if (lines.size() > 2) record.version = lines[2];
    return record;
}

}  // namespace

std::vector<std::uint64_t> version_parts(std::string_view version) {
    std::vector<std::uint64_t> parts;
    while (true) {
        const auto dot = version.find('.');
        parts.push_back(version_number(version.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

// Example: "1.10" against "1.2" compares [1,10] with [1,2] and is later; "1.x" reads as [1,0].
bool version_later(std::string_view a, std::string_view b) {
    const auto pa = version_parts(a);
    const auto pb = version_parts(b);
    // Lexicographic order: a list that begins the other is the earlier one.
    return pb < pa;
}

std::optional<std::filesystem::path> running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

bool check_install_record(const std::filesystem::path& data_dir, std::string_view version,
                          const std::optional<std::filesystem::path>& executable) {
    try {
        // Without an executable, the marker and the record are left untouched.
        if (!executable) return false;
        std::string current_stamp;
        try {
            current_stamp = exe_stamp(*executable);
        } catch (const std::exception&) {
            return false;
        }

        const auto marker = data_dir / "updating";
        struct stat st {};
        // The marker is checked and then removed before the record is read, so it affects this
        // start only; a matching stamp below still returns after the removal.
        const bool was_updating = ::stat(marker.c_str(), &st) == 0;
        std::error_code ec;
        std::filesystem::remove(marker, ec);

        const auto record_path = data_dir / "install.json";
        std::string text;
        try {
            // Three short lines; a file far longer counts as unreadable.
            if (auto content = common::read_file(record_path, 64 << 10); content && common::is_utf8(*content))
                text = std::move(*content);
        } catch (const std::exception&) {
            // An unreadable record reads as no record: a fresh install.
        }
        const RecordLines old = split_record(text);

        // It is the same executable as last time, so nothing is reset and the record is not
        // rewritten.
        if (old.stamp && *old.stamp == current_stamp) return false;

        try {
            common::create_dirs(data_dir);
        } catch (const std::exception&) {
                // The write below then fails as well.
        }
        try {
            common::write_file_atomic(record_path,
                                      executable->string() + "\n" + current_stamp + "\n" + std::string(version), 0600);
        } catch (const std::exception&) {
                                          // Without a record the next start counts as a fresh install; this one goes on.
        }

        // A first install (no old path or stamp) or a start after an in-app update is never a
        // reinstall; the record has already been written either way.
        if (!old.path || !old.stamp || was_updating) return false;
        bool replaced = true;
        try {
            replaced = exe_stamp(*old.path) != *old.stamp;
        } catch (const std::exception&) {
                // An old program that cannot be read counts as replaced.
        }
        // Example: a record at 1.4.0, this version 1.4.0 and a replaced executable answer true;
        // this version 1.5 is later and answers false.
        return replaced && !version_later(version, old.version);
    } catch (...) {
        return false;
    }
}

void reset_after_reinstall(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // With an error code passed, remove_all reports failure through ec instead of throwing, and ec
    // is then ignored.
    std::filesystem::remove_all(data_dir / "models", ec);
    try {
        common::remove_file(data_dir / "auth.json");
    } catch (const std::exception&) {
        // A session that cannot be removed is only read again; nothing to report.
    }
}

void reset_settings_after_reinstall(settings::Settings& settings, const std::filesystem::path& settings_path) {
    // Returning early also skips the write, so the settings file of a user who is not yet
    // onboarded is left as it is.
    if (!settings.onboarded) return;
    settings.onboarded = false;
    settings.local_model = "auto";
    try {
        settings::write_settings(settings_path, settings);
    } catch (const std::exception&) {
            // The reset holds in memory; the next save writes it.
    }
}

}  // namespace quillora::app
