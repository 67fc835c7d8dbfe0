#include "common/files.h"

#include "common/error.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::common {
namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Temporaries are ".<name>" + this + six letters or digits (mkstemp's), a
// name no person or other program gives a file, so start-up can tell our
// leftovers from everything else in the folder.
constexpr std::string_view temporary_marker = ".quillora-tmp-";
constexpr std::size_t temporary_suffix_length = 6;

bool is_temporary_name(std::string_view name) {
    if (name.size() < 1 + 1 + temporary_marker.size() + temporary_suffix_length || name.front() != '.') return false;
    const std::string_view suffix = name.substr(name.size() - temporary_suffix_length);
    for (char c : suffix)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
    name.remove_suffix(temporary_suffix_length);
    return name.ends_with(temporary_marker);
}

int lock_file(int fd, int operation) {
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// The file a write to `path` lands in: the end of its chain of symbolic links,
// or `path` itself.
fs::path file_behind_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return path;  // not a link (or missing): writing creates or replaces it
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    throw OsError(ELOOP);
}

// Flushes a folder's entries, so that a rename in it survives a power cut.
// Best effort: the new content is in place already, and a folder that cannot
// be opened for reading can still be written.
void sync_folder(const fs::path& dir) {
    Fd d;
    d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

void create_dirs(const fs::path& dir) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR);
        return;
    }
    if (errno != ENOENT) throw_errno();
    create_dirs(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Made meanwhile by someone else (or named with a trailing slash).
        if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw_errno();
    }
    // A umask may take the owner's own bits too.
    if (::chmod(dir.c_str(), 0700) != 0) throw_errno();
}

fs::path private_folder(const fs::path& folder, uid_t uid) {
    try {
        const fs::path name = folder.filename();
        if (name.empty() || name == "." || name == "..") throw std::runtime_error("not a folder");
        const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
        // Whoever can rename entries of the parent can move our folder aside
        // and put one of theirs under its name between this check and a later
        // write by path: the parent's owner, and anyone who may write it
        // unless the sticky bit keeps them to their own entries (as in /tmp).
        Fd up;
        up.fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up.fd < 0) throw_errno();
        struct stat above {};
        if (::fstat(up.fd, &above) != 0) throw_errno();
        if (above.st_uid != uid && above.st_uid != 0)
            throw std::runtime_error("its parent folder " + parent.string() + " belongs to another user");
        if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (above.st_mode & S_ISVTX) == 0)
            throw std::runtime_error("its parent folder " + parent.string() +
                                     " is writable by others without the sticky bit");

        if (::mkdirat(up.fd, name.c_str(), 0700) != 0 && errno != EEXIST) throw_errno();
        Fd fd;
        fd.fd = ::openat(up.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd.fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) throw std::runtime_error("not a folder");
            throw_errno();
        }
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) throw_errno();
        if (st.st_uid != uid) throw std::runtime_error("it belongs to another user");
        // Exactly 0700: a umask may have taken the owner's own bits too.
        if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.fd, 0700) != 0) throw_errno();
    } catch (...) {
        rethrow_with_context("cannot use the folder " + folder.string());
    }
    return folder;
}

fs::path runtime_folder(std::string_view app_id, const char* xdg_runtime_dir, uid_t uid, const fs::path& tmp) {
    return private_folder(xdg_runtime_dir && xdg_runtime_dir[0] == '/'
                              ? fs::path(xdg_runtime_dir) / app_id
                              : tmp / (std::string(app_id) + "-" + std::to_string(uid)),
                          uid);
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode, LinkAtName link) {
    create_dirs(path.parent_path());
    // rename() never follows a link at its new name: it replaces the link.
    const fs::path target = link == LinkAtName::follow ? file_behind_links(path) : path;
    const std::string tmp_template =
        (target.parent_path() / ("." + target.filename().string() + std::string(temporary_marker) + "XXXXXX")).string();
    Fd f;
    std::string tmp;
    for (;;) {
        tmp = tmp_template;
        f.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (f.fd < 0) throw_errno();
        // Locked until renamed: another copy of the program, starting up and
        // removing leftovers, leaves a temporary alone while it is written.
        // That copy may have taken it just before the lock; then start again.
        struct stat st {};
        if (lock_file(f.fd, LOCK_EX) != 0 || ::fstat(f.fd, &st) != 0 || st.st_nlink > 0) break;
        ::close(f.fd);
        f.fd = -1;
    }
    try {
        if (::fchmod(f.fd, mode) != 0) throw_errno();
        write_all(f.fd, bytes);
        if (::fsync(f.fd) != 0) throw_errno();
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno();
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    sync_folder(target.parent_path());
}

void remove_file(const fs::path& path) {
    if (::unlink(file_behind_links(path).c_str()) != 0 && errno != ENOENT) throw_errno();
}

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    Fd f;
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno();
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw_errno();
    if (S_ISDIR(st.st_mode)) throw OsError(EISDIR);
    if (!S_ISREG(st.st_mode)) throw OsError(EINVAL);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw OsError(EFBIG);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) throw OsError(EFBIG);  // it grew
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<fs::path> set_aside(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    fs::path target = path;
    target += ".unreadable-" + std::to_string(ms);
    if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
    return target;
}

std::size_t remove_leftover_temporaries(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!is_temporary_name(path.filename().string())) continue;
        Fd f;
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (f.fd < 0) continue;
        struct stat held {}, named {};
        if (::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (lock_file(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // still being written
        // A writer that finished meanwhile has renamed it into place.
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
            continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace quillora::common
