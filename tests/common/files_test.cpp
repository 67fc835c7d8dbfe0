#include "common/error.h"
#include "common/files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

namespace quillora::common {
namespace {

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "f.json";
    write_file_atomic(path, "first");
    write_file_atomic(path, "second", 0600);
    EXPECT_EQ(read_file(path).value(), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(read_file(dir.path() / "none").has_value());
}

TEST(Files, FailuresCarryTheSystemText) {
    test::TempDir dir;
    write_file_atomic(dir.path() / "file", "");
    try {
        write_file_atomic(dir.path() / "file" / "child", "x");
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), os_error_text(e.code()));
    }
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

namespace fs = std::filesystem;

int read_error(const fs::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
    try {
        read_file(path, max_bytes);
    } catch (const OsError& e) {
        return e.code();
    }
    return 0;
}

TEST(Files, ReadTakesOnlyRegularFilesUpToTheBound) {
    test::TempDir dir;
    const auto file = dir.path() / "file";
    write_file_atomic(file, "1234");
    EXPECT_EQ(read_file(file, 4).value(), "1234");
    EXPECT_EQ(read_error(file, 3), EFBIG);
    fs::create_symlink("file", dir.path() / "link");
    EXPECT_EQ(read_file(dir.path() / "link", 4).value(), "1234");
    fs::create_symlink("gone", dir.path() / "dangling");
    EXPECT_FALSE(read_file(dir.path() / "dangling").has_value());

    // Nothing waits on a FIFO, directly or behind a link.
    test::Fifo fifo(dir.path() / "fifo");
    EXPECT_EQ(read_error(dir.path() / "fifo"), EINVAL);
    fs::create_symlink("fifo", dir.path() / "to-fifo");
    EXPECT_EQ(read_error(dir.path() / "to-fifo"), EINVAL);
    EXPECT_EQ(read_error("/dev/zero"), EINVAL);
    EXPECT_EQ(read_error(dir.path()), EISDIR);
}

TEST(Errors, ChainPrintsEveryCause) {
    try {
        try {
            try {
                throw OsError(2);
            } catch (...) {
                rethrow_with_context("error sending request");
            }
        } catch (...) {
            std::throw_with_nested(TransportError("Can't reach the server."));
        }
    } catch (const TransportError& e) {
        EXPECT_EQ(error_chain(e),
                  "Can't reach the server.: error sending request: No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace quillora::common
