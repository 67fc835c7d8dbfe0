/*
 * Implements the shared test helpers: a temporary folder made with mkdtemp and removed on
 * destruction, a FIFO with a watchdog thread, file lookups and setup, and a scoped umask. The
 * Fifo's watchdog waits on the condition variable until the destructor sets finished_. If ten
 * seconds pass first, it fails the test and opens the FIFO read-write without blocking, which
 * releases any blocked opener.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quillora::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs the writable buffer from
    // tmpl.data().
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

Fifo::Fifo(const std::filesystem::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    watchdog_ = std::thread([this] {
        std::unique_lock lock(lock_);
        if (done_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; })) return;
        ADD_FAILURE() << "something waited on the FIFO " << path_;
        // A read-write open of a FIFO never blocks and pairs with a reader or writer that is
        // waiting.
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
}

Fifo::~Fifo() {
    {
        std::lock_guard lock(lock_);
        // The flag is set under the lock so the watchdog cannot check it and then miss the notify.
        finished_ = true;
    }
    done_.notify_all();
    watchdog_.join();
}

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> copies;
    const std::string prefix = file.filename().string() + ".unreadable-";
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(prefix)) copies.push_back(e.path());
    return copies;
}

void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    // Growing the file with ftruncate leaves a hole rather than writing blocks. The descriptor is
    // closed before the result is checked.
    const int rc = ::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot size " + path.string());
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Masking with 07777 drops the file-type bits. 0 means stat failed.
    return st.st_mode & 07777;
}

UmaskScope::UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(previous_); }

}  // namespace quillora::test
