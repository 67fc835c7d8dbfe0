#pragma once
// The record of the executable that last ran (install.json in the data
// folder) and what it tells at start: whether the program was installed again
// over an existing data folder without being newer, in which case the models,
// the saved sign-in and the onboarding state are reset.
//
// install.json is three lines joined by "\n" (no final line feed): the
// executable's path, its stamp and the version. The in-app updater leaves the
// empty marker file "updating" beside it; a start after such an update is
// never a reinstall.

#include "settings/settings.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::app {

// The file's last-modified time as nanoseconds since the Unix epoch, in
// decimal without leading zeros ("0" for the epoch). Throws OsError when the
// metadata cannot be read (links are followed) and std::runtime_error for a
// time before 1970.
std::string exe_stamp(const std::filesystem::path& path);

// The version text as numbers: split at every "."; a part that is an optional
// "+" and one or more ASCII digits fitting in 64 bits is its value, any other
// part 0. Never empty.
std::vector<std::uint64_t> version_parts(std::string_view version);

// Whether `a` is a later version than `b`: the first differing number decides,
// and a list that begins the other is the earlier one ("1.0" before "1.0.0").
bool version_later(std::string_view a, std::string_view b);

// The running executable (/proc/self/exe), or nullopt when it cannot be read.
std::optional<std::filesystem::path> running_executable();

// Answers whether this start follows a reinstall. Absorbs every failure:
// without an executable path or stamp it does nothing and answers false.
// Otherwise the marker is deleted, and install.json (owner-only) rewritten
// whenever its stamp differs from the running executable's; a record that is
// not a regular file, or is over 64 KiB, reads as empty.
bool check_install_record(const std::filesystem::path& data_dir, std::string_view version,
                          const std::optional<std::filesystem::path>& executable);

// Deletes the models folder (with its content) and auth.json; failures are
// ignored.
void reset_after_reinstall(const std::filesystem::path& data_dir);

// The settings part of the reset, for settings read from settings.json: an
// onboarded user goes through onboarding again with the automatic model, and
// the file is rewritten (a failed write is ignored; memory keeps the reset).
// Nothing changes when `onboarded` is already false.
void reset_settings_after_reinstall(settings::Settings& settings, const std::filesystem::path& settings_path);

}  // namespace quillora::app
