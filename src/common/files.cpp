#include "common/files.h"

#include "common/error.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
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

}  // namespace

void create_dirs(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw OsError(ec.value());
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    create_dirs(path.parent_path());
    std::string tmp_template = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    Fd f;
    f.fd = ::mkstemp(tmp_template.data());
    if (f.fd < 0) throw_errno();
    const fs::path tmp = tmp_template;
    try {
        if (::fchmod(f.fd, mode) != 0) throw_errno();
        write_all(f.fd, bytes);
        if (::fsync(f.fd) != 0) throw_errno();
        if (::close(f.fd) != 0) {
            f.fd = -1;
            throw_errno();
        }
        f.fd = -1;
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno();
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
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

}  // namespace quillora::common
