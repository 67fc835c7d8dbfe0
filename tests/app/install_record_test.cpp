/*
 * Exercises the install record, which tells a fresh install apart from an update. exe_stamp turns
 * an executable's modification time into decimal nanoseconds since 1970. version_parts and
 * version_later split dotted versions and order them. check_install_record compares a record of
 * path, stamp and version in the data folder against the running executable and answers whether
 * the change counts as a reinstall. The reset functions then clear models, auth.json and
 * onboarding. The fixture tests write raw record text, call the check and read the file back to
 * see that it was rewritten for the current executable and that the "updating" marker is gone.
 */
#include "app/install_record.h"

#include "common/files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillora::app {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders, and the file with some content if it is absent, then sets its time
// to the given seconds and nanoseconds; a failing ASSERT here ends only this helper, not the
// calling test.
void touch(const fs::path& path, std::int64_t secs, long nanos) {
    fs::create_directories(path.parent_path());
    if (!fs::exists(path)) std::ofstream(path) << "program";
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A file that cannot be read becomes "<missing>", so it compares unequal to any expected record
// and shows plainly in the failure message.
std::string read(const fs::path& path) {
    auto content = common::read_file(path);
    return content ? *content : "<missing>";
}

TEST(InstallRecord, ExeStampIsNanosecondsSinceTheEpoch) {
    test::TempDir dir;
    const auto file = dir.path() / "f";
    // 1 s and 500,000,000 ns give 1,500,000,000 ns.
    touch(file, 1, 500'000'000);
    EXPECT_EQ(exe_stamp(file), "1500000000");
    touch(file, 0, 0);
    EXPECT_EQ(exe_stamp(file), "0");
    // 1,700,000,000 × 10^9 + 123,456,700 gives 1700000000123456700.
    touch(file, 1'700'000'000, 123'456'700);
    EXPECT_EQ(exe_stamp(file), "1700000000123456700");
    // Past 2^64 ns (year 2554): the text keeps growing instead of wrapping.
    touch(file, 20'000'000'000, 7);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Checked only when the file system kept a time this large.
    if (st.st_mtim.tv_sec == 20'000'000'000) {
        EXPECT_EQ(exe_stamp(file), "20000000000000000007");
    }

    // A time before 1970 and a missing file both throw rather than answering a stamp.
    touch(file, -10, 0);
    EXPECT_THROW(exe_stamp(file), std::runtime_error);
    EXPECT_THROW(exe_stamp(dir.path() / "missing"), std::runtime_error);
}

TEST(InstallRecord, VersionPartsAndOrder) {
    struct Case {
        const char* text;
        std::vector<std::uint64_t> parts;
    };
    // Parts are split at dots and read as numbers; any part that is not wholly digits or overflows
    // (such as "3-beta", "-4", "x2", "0x1", " 1" or 2^64) reads as 0, while a leading "+" is
    // accepted and empty parts count as 0.
    const Case cases[] = {
        {"0.2.4", {0, 2, 4}},   {"1.2.3-beta", {1, 2, 0}}, {"", {0}},
        {"1..2", {1, 0, 2}},    {"2.", {2, 0}},            {"+3.-4.+", {3, 0, 0}},
        {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
        {"1.x2.0x1", {1, 0, 0}}, {" 1", {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(version_parts(c.text), c.parts) << c.text;

    // With equal leading parts, the longer list is later even when the extra parts are zero.
    EXPECT_TRUE(version_later("1.0.0", "1.0"));
    EXPECT_FALSE(version_later("1.0", "1.0.0"));
    // Parts compare as numbers, so 10 beats 4.
    EXPECT_TRUE(version_later("0.2.10", "0.2.4"));
    EXPECT_FALSE(version_later("0.2.4", "0.2.4"));
    // "" and "0" both give {0}, so neither is later.
    EXPECT_FALSE(version_later("0", ""));
}

class InstallRecordCheck : public ::testing::Test {
protected:
    test::TempDir root;
    // Left absent, so the first check must create the folder itself.
    fs::path data = root.path() / "data" / "com.marrowfen.app";  // not created yet
    fs::path exe = root.path() / "new" / "quillora";
    fs::path old_exe = root.path() / "old" / "quillora";
    fs::path record = data / "install.json";

    // 1,700,000,100 s and 200 ns give the stamp "1700000100000000200" expected below.
    void SetUp() override { touch(exe, 1'700'000'100, 200); }
    std::string stamp() { return exe_stamp(exe); }
    // Binary mode writes CR LF bytes exactly as given.
    void write_record(const std::string& text) {
        fs::create_directories(data);
        std::ofstream(record, std::ios::binary) << text;
    }
    void mark_updating() {
        fs::create_directories(data);
        std::ofstream(data / "updating");
    }
};

TEST_F(InstallRecordCheck, FirstStartWritesTheRecordAndCreatesTheFolder) {
    EXPECT_FALSE(check_install_record(data, "0.2.4", exe));
    EXPECT_EQ(read(record), exe.string() + "\n1700000100000000200\n0.2.4");
}

TEST_F(InstallRecordCheck, SameExecutableKeepsTheRecordAndDropsTheMarker) {
    // Lines 1 and 3 differ, and CR LF ends are read like LF: only the stamp counts.
    const std::string text = "/elsewhere/quillora\r\n" + stamp() + "\r\n9.9.9\r\nextra";
    // The stamp matches the executable's, so the record must stay byte for byte.
    write_record(text);
    mark_updating();
    EXPECT_FALSE(check_install_record(data, "0.2.4", exe));
    EXPECT_EQ(read(record), text);
    EXPECT_FALSE(fs::exists(data / "updating"));
}

TEST_F(InstallRecordCheck, ReplacedExecutableIsAReinstallUnlessNewerOrUpdated) {
    struct Case {
        const char* name;
        std::string record_version;  // "<none>": a record of two lines
        const char* current;
        bool old_file;     // the recorded executable still exists (with another stamp)
        bool marker;
        bool expected;
    };
    // A replaced executable is a reinstall unless the current version is later than the recorded
    // one or the updating marker exists; a recorded file that is gone counts as replaced, and a
    // missing version line orders like "0".
    const Case cases[] = {
        {"same version", "0.2.4", "0.2.4", true, false, true},
        {"downgrade", "0.2.10", "0.2.4", true, false, true},
        {"upgrade", "0.2.4", "0.3.0", true, false, false},
        {"shorter is earlier", "1.0.0", "1.0", true, false, true},
        {"longer is later", "1.0", "1.0.0", true, false, false},
        {"recorded file gone", "0.2.4", "0.2.4", false, false, true},
        {"two lines, version later", "<none>", "0.2.4", true, false, false},
        {"two lines, version 0", "<none>", "0", true, false, true},
        {"in-app update", "0.2.4", "0.2.4", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each round so no marker or old file carries over into the next case.
        fs::remove_all(root.path() / "data");
        fs::remove_all(root.path() / "old");
        // The old file is stamped at 1,650,000,000 s, so it never matches this recorded
        // 1,600,000,000 s.
        const std::string recorded_stamp = "1600000000000000000";
        if (c.old_file) touch(old_exe, 1'650'000'000, 0);  // replaced: its stamp differs from the record
        std::string text = old_exe.string() + "\n" + recorded_stamp;
        if (c.record_version != "<none>") text += "\n" + c.record_version;
        write_record(text);
        if (c.marker) mark_updating();

        EXPECT_EQ(check_install_record(data, c.current, exe), c.expected);
        // In every case the record ends up describing the current executable and the marker is
        // removed.
        EXPECT_EQ(read(record), exe.string() + "\n" + stamp() + "\n" + c.current);
        EXPECT_FALSE(fs::exists(data / "updating"));
    }
}

TEST_F(InstallRecordCheck, NoReinstallWhenTheRecordedFileIsUnchangedOrTheRecordIsShort) {
    // Another copy runs while the recorded one is still in place with its stamp.
    touch(old_exe, 1'650'000'000, 0);
    // The recorded file still matches its stamp, so no reinstall, yet the record is rewritten for
    // this executable.
    write_record(old_exe.string() + "\n" + exe_stamp(old_exe) + "\n0.2.4");
    EXPECT_FALSE(check_install_record(data, "0.2.4", exe));
    EXPECT_EQ(read(record), exe.string() + "\n" + stamp() + "\n0.2.4");

    // An empty record, or one without a stamp line, never counts as a reinstall.
    for (const std::string& text : {std::string(""), old_exe.string(), old_exe.string() + "\n"}) {
        write_record(text);
        EXPECT_FALSE(check_install_record(data, "0.2.4", exe)) << text;
        EXPECT_EQ(read(record), exe.string() + "\n" + stamp() + "\n0.2.4");
    }
}

TEST_F(InstallRecordCheck, AFifoOrARecordOver64KibibytesReadsAsEmptyWithoutWaiting) {
    // A record of a replaced executable: a reinstall while it can be read.
    touch(old_exe, 1'650'000'000, 0);
    const std::string text = old_exe.string() + "\n1600000000000000000\n0.2.4";
    // Padding brings the file to exactly 64 << 10 = 65,536 bytes, which is still read; one byte
    // more makes it read as empty.
    write_record(text + std::string((64 << 10) - text.size(), '\n'));
    EXPECT_TRUE(check_install_record(data, "0.2.4", exe));
    EXPECT_EQ(read(record), exe.string() + "\n" + stamp() + "\n0.2.4");

    write_record(text + std::string((64 << 10) - text.size() + 1, '\n'));
    EXPECT_FALSE(check_install_record(data, "0.2.4", exe));
    EXPECT_EQ(read(record), exe.string() + "\n" + stamp() + "\n0.2.4");

    fs::remove(record);
    {
        // Opening a FIFO with no writer could block; the check must return without waiting.
        test::Fifo fifo(record);
        EXPECT_FALSE(check_install_record(data, "0.2.4", exe));
    }
    EXPECT_EQ(read(record), exe.string() + "\n" + stamp() + "\n0.2.4");
}

TEST_F(InstallRecordCheck, WrittenOwnerOnlyWhateverTheUmask) {
    // Under umask 022, ordinary creation would give 0644 and 0755.
    test::UmaskScope umask(022);
    EXPECT_FALSE(check_install_record(data, "0.2.4", exe));
    EXPECT_EQ(test::file_mode(record), 0600u);
    // The first start makes the data folder: nobody else may look in.
    EXPECT_EQ(test::file_mode(data), 0700u);
}

TEST_F(InstallRecordCheck, RecordedFileFromBefore1970CountsAsReplaced) {
    // One day before 1970: exe_stamp throws for it, and that counts as replaced.
    touch(old_exe, -86'400, 0);
    write_record(old_exe.string() + "\n1600000000000000000\n0.2.4");
    EXPECT_TRUE(check_install_record(data, "0.2.4", exe));
}

TEST_F(InstallRecordCheck, WithoutAStampNothingIsTouched) {
    write_record("x\ny\n0.2.4");
    mark_updating();
    // With no stamp for the current executable, the check returns false before writing the record
    // or removing the marker.
    EXPECT_FALSE(check_install_record(data, "0.2.4", root.path() / "missing"));
    EXPECT_FALSE(check_install_record(data, "0.2.4", std::nullopt));
    EXPECT_EQ(read(record), "x\ny\n0.2.4");
    EXPECT_TRUE(fs::exists(data / "updating"));
}

TEST(InstallRecordReset, RemovesModelsAndSessionAndResetsOnboarding) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "models" / "partial");
    std::ofstream(dir.path() / "models" / "ggml-base.bin") << "m";
    std::ofstream(dir.path() / "auth.json") << "{}";
    std::ofstream(dir.path() / "history.json") << "[]";
    // Removes the models folder and auth.json but keeps history.json.
    reset_after_reinstall(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / "models"));
    EXPECT_FALSE(fs::exists(dir.path() / "auth.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "history.json"));
    reset_after_reinstall(dir.path());  // nothing left: no failure

    const auto path = dir.path() / "settings.json";
    settings::Settings s;
    s.local_model = "small";
    // Without onboarding, settings are neither changed nor saved.
    reset_settings_after_reinstall(s, path);  // not onboarded: nothing written
    EXPECT_EQ(s.local_model, "small");
    EXPECT_FALSE(fs::exists(path));
    s.onboarded = true;
    s.user_name = "Ada";
    // Onboarded settings lose onboarding, get local_model "auto" and are saved as settings_json
    // gives them.
    reset_settings_after_reinstall(s, path);
    EXPECT_FALSE(s.onboarded);
    EXPECT_EQ(s.local_model, "auto");
    EXPECT_EQ(read(path), settings::settings_json(s));
}

}  // namespace
}  // namespace quillora::app
