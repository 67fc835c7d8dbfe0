#pragma once
// Small helpers every suite uses.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::test {

// A fresh empty folder under the system's temporary folder, removed with the
// object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A FIFO at `path` for as long as the object lives. Whatever still waits to
// open it after a few seconds is let go by a writer that opens and closes it,
// and the test fails, so a read that would wait for ever ends the test instead.
class Fifo {
public:
    explicit Fifo(const std::filesystem::path& path);
    ~Fifo();
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

private:
    std::filesystem::path path_;
    std::mutex lock_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watchdog_;
};

// What was set aside in place of `file`: "<name>.unreadable-*" in its folder.
std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file);

// A file of `size` zero bytes that takes no room on disk.
void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size);

// The permission bits of `path` (symbolic links followed).
unsigned file_mode(const std::filesystem::path& path);

// Sets the process's umask until the object is gone.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask);
    ~UmaskScope();
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

}  // namespace quillora::test
