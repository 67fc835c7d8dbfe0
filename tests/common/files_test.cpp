/*
 * Exercises the file helpers, each test in its own scratch folder. It covers atomic writes that
 * replace a file whole, bounded reads that accept only regular files, owner-only folder creation,
 * and the checks the runtime folder makes on ownership, links and parent permissions. The helpers
 * are called directly, and their effects are read back with std::filesystem and stat, so each test
 * asserts on the resulting names, contents and mode bits. Failures come as OsError carrying an
 * errno, or as nested exceptions flattened by error_chain, and their codes and texts are compared
 * exactly. The last file tests watch a write with inotify to learn its temporary name, then check
 * which leftovers the cleanup removes.
 */
#include "common/error.h"
#include "common/files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>

namespace quillora::common {
namespace {

// Two writes go to a path whose parent folders don't exist yet. The second must replace the first
// and set mode 0600, and only the final file may remain in the folder, so no temporary survives a
// successful write.
TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "f.json";
    write_file_atomic(path, "first");
    // The explicit 0600 is checked against the mode bits below; the first write uses the default
    // mode.
    write_file_atomic(path, "second", 0600);
    EXPECT_EQ(read_file(path).value(), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    // Counts every entry in the folder; a leftover temporary would make the count 2.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1);
    // A missing file reads as an empty optional, not as an exception.
    EXPECT_FALSE(read_file(dir.path() / "none").has_value());
}

// The exception's text must be exactly os_error_text of its code, which has the form "system text
// (os error N)".
TEST(Files, FailuresCarryTheSystemText) {
    test::TempDir dir;
    write_file_atomic(dir.path() / "file", "");
    try {
        // A regular file used as a parent folder makes the write throw.
        write_file_atomic(dir.path() / "file" / "child", "x");
        // Reached only if the write did not throw.
        ADD_FAILURE();
    } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), os_error_text(e.code()));
    }
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

namespace fs = std::filesystem;

// Returns the errno of the OsError that read_file throws, or 0 when it returns normally, including
// for a missing file. The default bound is the largest size_t, so only the type checks apply.
int read_error(const fs::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
    try {
        read_file(path, max_bytes);
    } catch (const OsError& e) {
        return e.code();
    }
    return 0;
}

// Returns a sorted set of the entry names directly in dir, so tests can compare whole folder
// contents whatever the iteration order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// max_bytes is inclusive: a 4-byte file reads with a bound of 4 but fails with EFBIG at 3. Links
// are followed, and a dangling link reads as absent.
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
    // A character device gets the same EINVAL as a FIFO, so only regular files pass.
    EXPECT_EQ(read_error("/dev/zero"), EINVAL);
    // A folder gets EISDIR, distinct from the EINVAL given to the other non-regular types.
    EXPECT_EQ(read_error(dir.path()), EISDIR);
}

// Under umask 022 a write with mode 0600 keeps exactly 0600. A write to a chain of two relative
// links replaces the final target, and both links stay links.
TEST(Files, WritesAreOwnerOnlyWhateverTheUmaskAndGoThroughLinks) {
    test::TempDir dir;
    test::UmaskScope umask(022);
    const auto data = dir.path() / "data";
    const auto dotfiles = dir.path() / "dotfiles";
    fs::create_directories(dotfiles);
    write_file_atomic(dotfiles / "real.json", "old");
    fs::create_symlink("real.json", dotfiles / "alias.json");
    fs::create_directories(data);
    // This link is relative to data/ and alias.json is relative to dotfiles/, so each hop must be
    // resolved against its own folder.
    fs::create_symlink("../dotfiles/alias.json", data / "settings.json");  // a chain, both relative

    write_file_atomic(data / "settings.json", "new", 0600);
    EXPECT_TRUE(fs::is_symlink(data / "settings.json"));
    EXPECT_TRUE(fs::is_symlink(dotfiles / "alias.json"));
    EXPECT_EQ(read_file(dotfiles / "real.json").value(), "new");
    EXPECT_EQ(test::file_mode(dotfiles / "real.json"), 0600u);
    // Neither folder gains an extra entry, so no temporary is left beside the link or beside the
    // target.
    EXPECT_EQ(names_in(data), std::set<std::string>{"settings.json"});
    EXPECT_EQ(names_in(dotfiles), (std::set<std::string>{"alias.json", "real.json"}));

    // A link to nothing yet: the file appears where it points.
    fs::create_symlink(dotfiles / "later.json", data / "history.json");
    // The target doesn't exist yet; the write creates it at the path the link names.
    write_file_atomic(data / "history.json", "[]", 0600);
    EXPECT_EQ(read_file(dotfiles / "later.json").value(), "[]");

    // A link that names itself can never resolve, so the write must stop with ELOOP.
    fs::create_symlink("loop", data / "loop");
    try {
        write_file_atomic(data / "loop", "x");
        ADD_FAILURE() << "wrote through a loop of links";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ELOOP);
    }
}

// What a start on a fresh machine makes: the data folder and models/ below
// it, with the data home itself if missing.
TEST(Files, MadeFoldersAreOwnerOnlyWhateverTheUmaskAndExistingOnesKeepTheirMode) {
    test::TempDir dir;
    // Each mask gets its own tree. Even 077 and 0277, which strips the owner's write bit, must
    // yield 0700 on every folder create_dirs makes, including the missing share parent.
    for (const mode_t mask : {022, 002, 077, 0277}) {
        test::UmaskScope umask(mask);
        const auto share = dir.path() / std::to_string(mask) / "share";
        create_dirs(share / "com.marrowfen.app" / "models");
        for (const auto& made : {share, share / "com.marrowfen.app", share / "com.marrowfen.app" / "models"})
            EXPECT_EQ(test::file_mode(made), 0700u) << made << " under umask " << std::oct << mask;
    }

    // An existing folder keeps its 0750 through both create_dirs and a write into it; only the new
    // models/ gets 0700.
    test::UmaskScope umask(022);
    const auto data = dir.path() / "data";
    fs::create_directory(data);
    fs::permissions(data, fs::perms(0750));
    create_dirs(data / "models");
    write_file_atomic(data / "settings.json", "{}");
    EXPECT_EQ(test::file_mode(data), 0750u);
    EXPECT_EQ(test::file_mode(data / "models"), 0700u);

    try {
        // A regular file in the middle of the path makes creation fail with ENOTDIR.
        create_dirs(data / "settings.json" / "models");
        ADD_FAILURE() << "made a folder below a file";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOTDIR);
    }
}

// For a file others may have planted a link at: the link goes, its target
// stays as it was.
TEST(Files, AWriteThatReplacesLinksLeavesWhatTheyLedToAlone) {
    // LinkAtName::replace removes the link at the name and puts a regular file there, both for a
    // link to an existing file and for one to a missing file. The target keeps its content and
    // mode, and a missing target is not created.
    test::TempDir dir;
    const auto mine = dir.path() / "mine.json";
    write_file_atomic(mine, "precious", 0600);
    const auto icons = dir.path() / "icons";
    fs::create_directories(icons);
    fs::create_symlink(mine, icons / "tray.png");
    fs::create_symlink(dir.path() / "nothing-yet", icons / "other.png");

    // Mode 0644 applies to the new regular file, while mine keeps its 0600.
    write_file_atomic(icons / "tray.png", "png", 0644, LinkAtName::replace);
    write_file_atomic(icons / "other.png", "png", 0644, LinkAtName::replace);
    for (const char* name : {"tray.png", "other.png"}) {
        EXPECT_FALSE(fs::is_symlink(icons / name)) << name;
        EXPECT_EQ(read_file(icons / name).value(), "png") << name;
        EXPECT_EQ(test::file_mode(icons / name), 0644u) << name;
    }
    EXPECT_EQ(read_file(mine).value(), "precious");
    EXPECT_EQ(test::file_mode(mine), 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "nothing-yet"));
    EXPECT_EQ(names_in(icons), (std::set<std::string>{"other.png", "tray.png"}));
}

// Runs call and returns error_chain of what it throws, or an empty string if it returns normally.
// Exceptions not derived from std::exception pass through.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return "";
}

// With a usable base the folder is base/name, made 0700. A null, empty or relative base falls back
// to name-uid under the given temporary root.
TEST(RuntimeFolder, RuntimeFolderElseAPrivateFolderUnderTmp) {
    test::TempDir dir;
    const uid_t uid = ::geteuid();
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directory(runtime);

    EXPECT_EQ(runtime_folder("com.marrowfen.app", runtime.c_str(), uid, dir.path()), runtime / "com.marrowfen.app");
    EXPECT_EQ(test::file_mode(runtime / "com.marrowfen.app"), 0700u);

    const fs::path fallback = dir.path() / ("com.marrowfen.app-" + std::to_string(uid));
    // The relative path counts as unusable even though it is not empty.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "run/user/1000"})
        EXPECT_EQ(runtime_folder("com.marrowfen.app", unusable, uid, dir.path()), fallback);
    // The later calls find the fallback already present and still return it with mode 0700.
    EXPECT_EQ(test::file_mode(fallback), 0700u);
}

// Under a umask that takes the owner's own bits a folder made 0500 could hold
// neither icons/ nor the lock; one of ours that such a umask left so, or that
// is open to others, is set to 0700 too.
TEST(RuntimeFolder, FoldersAreOwnerOnlyWhateverTheUmask) {
    test::TempDir dir;
    const uid_t uid = ::geteuid();
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directory(runtime);
    // For each umask, a runtime folder and an icons/ subfolder made through private_folder must
    // both end at 0700 and accept a replace-write. Any exception is captured as text so the checks
    // run outside the umask scope.
    for (const mode_t mask : {022, 077, 0277}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path app = runtime / ("app-" + std::to_string(mask));
        std::string failure;
        {
            test::UmaskScope umask(mask);
            failure = failure_of([&] {
                const fs::path icons =
                    private_folder(runtime_folder(app.filename().string(), runtime.c_str(), uid) / "icons", uid);
                write_file_atomic(icons / "quillora-tray.png", "png", 0644, LinkAtName::replace);
            });
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(test::file_mode(app), 0700u);
        EXPECT_EQ(test::file_mode(app / "icons"), 0700u);
        EXPECT_EQ(read_file(app / "icons" / "quillora-tray.png"), "png");
    }
    // Existing folders are corrected too: 0500 lacks the owner's write bit and 0755 is open to
    // others. private_folder returns the same path after setting 0700.
    for (const unsigned mode : {0500u, 0755u}) {
        const fs::path existing = runtime / ("existing-" + std::to_string(mode));
        fs::create_directory(existing);
        ASSERT_EQ(::chmod(existing.c_str(), mode), 0);
        EXPECT_EQ(private_folder(existing, uid), existing);
        EXPECT_EQ(test::file_mode(existing), 0700u) << std::oct << mode;
    }
}

// Whoever may rename entries of the parent could swap the checked folder for
// one of theirs before we write into it: a parent that others can write is
// refused unless it is sticky, as /tmp is, and nothing is made in it.
TEST(RuntimeFolder, AParentOthersCanWriteWithoutTheStickyBitIsRefused) {
    test::TempDir dir;
    const uid_t uid = ::geteuid();
    // Each parent mode with whether it must be refused. Any write bit for group or others means
    // refusal unless the sticky bit 01000 is set, so 0703 and 0720 are refused while 01770 passes.
    const struct {
        unsigned mode;
        bool refused;
    } cases[] = {
        {0700, false}, {0755, false}, {01777, false}, {01770, false},
        {0777, true},  {0770, true},  {0703, true},   {0720, true},
    };
    for (const auto& c : cases) {
        std::ostringstream name;
        // The mode is printed in octal, so 01777 gives parent-1777.
        name << "parent-" << std::oct << c.mode;
        SCOPED_TRACE(name.str());
        const fs::path parent = dir.path() / name.str();
        fs::create_directory(parent);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        const fs::path app = parent / "com.marrowfen.app";
        if (!c.refused) {
            EXPECT_EQ(runtime_folder("com.marrowfen.app", parent.c_str(), uid), app);
            EXPECT_EQ(test::file_mode(app), 0700u);
            continue;
        }
        // Both runtime_folder and private_folder must give this same message, naming the child
        // folder and its parent.
        const std::string why = "cannot use the folder " + app.string() + ": its parent folder " + parent.string() +
                                " is writable by others without the sticky bit";
        EXPECT_EQ(failure_of([&] { runtime_folder("com.marrowfen.app", parent.c_str(), uid); }), why);
        // The refusal comes before anything is created in the parent.
        EXPECT_FALSE(fs::exists(app));
        // One of ours made there before is refused too.
        fs::create_directory(app);
        // private_folder makes the parent check itself, so an existing folder is refused the same
        // way.
        EXPECT_EQ(failure_of([&] { private_folder(app, uid); }), why);
    }
}

// With a null base runtime_folder falls back to the temporary root. There, a link to a folder or a
// regular file at the name-uid path is reported as "not a folder", and the link's target keeps its
// mode.
TEST(RuntimeFolder, ALinkOrAFileIsRefused) {
    test::TempDir dir;
    const uid_t uid = ::geteuid();
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms(0755));
    fs::create_directory_symlink(target, dir.path() / ("linked-" + std::to_string(uid)));
    std::ofstream(dir.path() / ("file-" + std::to_string(uid))) << "x";

    EXPECT_EQ(failure_of([&] { runtime_folder("linked", nullptr, uid, dir.path()); }),
              "cannot use the folder " + (dir.path() / ("linked-" + std::to_string(uid))).string() + ": not a folder");
    EXPECT_EQ(failure_of([&] { runtime_folder("file", nullptr, uid, dir.path()); }),
              "cannot use the folder " + (dir.path() / ("file-" + std::to_string(uid))).string() + ": not a folder");
    // A missing absolute base is not treated like the unusable cases: it fails with the OS error
    // instead of falling back.
    EXPECT_EQ(failure_of([&] { runtime_folder("x", "/nonexistent-runtime", uid, dir.path()); }),
              "cannot use the folder /nonexistent-runtime/x: No such file or directory (os error 2)");
    EXPECT_EQ(test::file_mode(target), 0755u);  // a link's target is left alone
}

// Folders of "nobody" (65534): one under our name in our parent, and a parent
// of theirs, even one that no one else may write.
TEST(RuntimeFolder, AnotherUsersFolderOrParentIsRefused) {
    // Changing ownership to another uid needs root, so other users skip this test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
    test::TempDir dir;
    const uid_t uid = ::geteuid();
    const fs::path ours = dir.path() / "ours", theirs = dir.path() / "theirs";
    fs::create_directories(ours / "com.marrowfen.app");
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    // Our app folder and the whole second parent now belong to uid 65534.
    for (const fs::path& p : {ours / "com.marrowfen.app", theirs}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);

    EXPECT_EQ(failure_of([&] { runtime_folder("com.marrowfen.app", ours.c_str(), uid); }),
              "cannot use the folder " + (ours / "com.marrowfen.app").string() + ": it belongs to another user");
    EXPECT_EQ(failure_of([&] { runtime_folder("com.marrowfen.app", theirs.c_str(), uid); }),
              "cannot use the folder " + (theirs / "com.marrowfen.app").string() + ": its parent folder " +
                  theirs.string() + " belongs to another user");
    // Nothing is created under a parent that belongs to another user.
    EXPECT_FALSE(fs::exists(theirs / "com.marrowfen.app"));
}

// The name of the temporary file that a write of `path` makes.
std::string temporary_name_of(const fs::path& path) {
    // Watches only creations in the parent folder, and takes the first such event as the temporary
    // the write makes.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, path.parent_path().c_str(), IN_CREATE), 0);
    write_file_atomic(path, "x");
    // Aligned for inotify_event so that the first record can be read in place.
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    ::close(watch);
    // Fewer bytes than one event header means no event was read; the empty name then fails the
    // prefix checks in the caller.
    if (n < static_cast<ssize_t>(sizeof(inotify_event))) return "";
    return reinterpret_cast<const inotify_event*>(buf)->name;
}

// Cleanup removes only files that match the temporary pattern and that no one holds a lock on.
// Near-miss names, a folder of the pattern and a locked temporary all survive, and the locked one
// goes once it is released.
TEST(Files, LeftoverTemporariesGoAndNothingElse) {
    test::TempDir dir;
    const auto& d = dir.path();
    // What a kill in the middle of saving two files leaves: their temporaries.
    const std::string settings_tmp = temporary_name_of(d / "settings.json");
    const std::string auth_tmp = temporary_name_of(d / "auth.json");
    // Temporary names are a dot, the file name, another dot and a suffix, as these prefix checks
    // require.
    ASSERT_TRUE(settings_tmp.starts_with(".settings.json.")) << settings_tmp;
    ASSERT_TRUE(auth_tmp.starts_with(".auth.json.")) << auth_tmp;
    std::ofstream(d / settings_tmp) << "half";
    std::ofstream(d / auth_tmp) << "";
    // Names a person or another program may use, close to ours.
    const std::set<std::string> others = {
        "settings.json", "auth.json", ".keep", ".settings.json.tmp-backup", ".settings.json.swp",
        settings_tmp.substr(0, settings_tmp.size() - 1), settings_tmp + "1", settings_tmp.substr(1)};
    // Creates each near-miss name unless it already exists; settings.json and auth.json were
    // written above and keep their content.
    for (const auto& name : others)
        if (!fs::exists(d / name)) std::ofstream(d / name) << "mine";
    // A temporary of the same pattern that is a folder, or that a running
    // copy of the program is writing, stays too.
    std::string held_name = auth_tmp;
    // Changing the last character gives a new name of the same pattern and length that differs
    // from auth_tmp.
    held_name.back() = held_name.back() == 'x' ? 'y' : 'x';
    std::ofstream(d / held_name) << "";
    const int held = ::open((d / held_name).c_str(), O_RDONLY | O_CLOEXEC);
    // An exclusive flock stands for a writer still at work, and cleanup must skip its file.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::string folder_name = settings_tmp;
    folder_name.back() = folder_name.back() == 'x' ? 'y' : 'x';
    fs::create_directory(d / folder_name);

    // Exactly the two killed temporaries go, so the count is 2.
    EXPECT_EQ(remove_leftover_temporaries(d), 2u);
    std::set<std::string> expected = others;
    expected.insert({held_name, folder_name});
    EXPECT_EQ(names_in(d), expected);

    ::close(held);  // its writer died
    // With the lock released, the held temporary is removed and the count is 1.
    EXPECT_EQ(remove_leftover_temporaries(d), 1u);
    EXPECT_FALSE(fs::exists(d / held_name));
    // A missing folder yields 0 rather than throwing.
    EXPECT_EQ(remove_leftover_temporaries(d / "missing"), 0u);
}

// error_chain joins the outer message and each nested cause with ": ", outermost first: the
// transport text, then the added context, then the OsError text.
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
