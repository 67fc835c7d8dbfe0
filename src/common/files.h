#pragma once
// Whole-file reads and writes, and the folders they go in. Failures throw
// OsError with the system's text, without a prefix, unless said otherwise.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::common {

// Creates `dir` with every missing ancestor; an existing folder is fine and
// keeps its mode. The folders made here are for their user only (0700,
// whatever the umask): they hold a person's settings, history and session.
void create_dirs(const std::filesystem::path& dir);

// Makes `folder` one that only `uid` can use, mode 0700 whatever the umask:
// created when missing (its parent must exist); an existing one must be a
// folder (not a symbolic link) owned by `uid`. Its parent must belong to `uid`
// or root and be writable by no one else unless it has the sticky bit (as
// /tmp has), so that no other user can swap the folder for one of theirs
// after this check. Answers `folder`. Throws std::runtime_error "cannot use
// the folder <folder>", nested over the cause, which says which check failed.
std::filesystem::path private_folder(const std::filesystem::path& folder, uid_t uid);

// The user's folder for the files of `app_id` that last only while the
// session does (locks, sockets, the tray icon): `<xdg_runtime_dir>/<app_id>`
// for an absolute XDG_RUNTIME_DIR (null: unset), else `<tmp>/<app_id>-<uid>`;
// made private to `uid` by private_folder.
std::filesystem::path runtime_folder(std::string_view app_id, const char* xdg_runtime_dir, uid_t uid,
                                     const std::filesystem::path& tmp = "/tmp");

// What a whole-file write does when the name it writes is a symbolic link.
enum class LinkAtName {
    follow,   // the file at the end of the links is written; the links stay
    replace,  // the link itself is replaced by the file; what it led to is untouched
};

// Writes `bytes` to `path` whole: into a temporary file in the same folder,
// flushed to disk, renamed over `path`, then the folder flushed too, so a crash
// or a power cut leaves either the old or the new content under the name,
// never a torn file. Creates the folder first. When `path` is a symbolic link
// (a user keeping a file among their dotfiles), by default the file it leads
// to is written that way in its own folder and the link stays; so `path`
// belongs in a folder that only its user can change. With
// LinkAtName::replace no link at `path` is followed. `mode` is the file's
// permission bits, whatever the umask (0600 for anything private).
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                       LinkAtName link = LinkAtName::follow);

// The whole content of `path` (symbolic links followed); nullopt when it does
// not exist. Only a regular file is read: a FIFO, device or socket is never
// waited on and fails with EINVAL, a folder with EISDIR, and a file longer
// than `max_bytes` with EFBIG. Other failures throw too.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Removes the file a write to `path` lands in (the end of its symbolic links),
// so that a removal undoes what write_file_atomic wrote; the links stay. A
// missing file is not a failure.
void remove_file(const std::filesystem::path& path);

// Renames an unreadable file out of the way ("<name>.unreadable-<ms>") so that
// the next save cannot destroy what a user may still want back. Returns the
// new path; nullopt when there was nothing to move or the rename failed.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path);

// Removes the temporary files of write_file_atomic that a process killed in
// the middle of a write left in `dir`. No other name is touched, nor a
// temporary that a running process is still writing. Answers how many were
// removed; failures are skipped.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir);

}  // namespace quillora::common
