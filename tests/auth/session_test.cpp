// The session store and auth.json.

#include "auth/session.h"
#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

namespace {

using quillora::auth::AuthStatus;
using quillora::auth::Session;
using quillora::auth::SessionStore;
using quillora::auth::User;

// Builds the session that sample_file serialises; the access token contains a quote so the written
// file must escape it, and expires_at can be overridden for the expiry tests.
Session sample_session(std::uint64_t expires_at = 1700000000) {
    return Session{"acc\"ess", "refresh", expires_at, User{"u-1", "ann@example.com", "Ann", "https://a/p.png", "2026-01-02T03:04:05Z"}};
}

// The exact bytes the store must write: two-space indentation, keys in this fixed order, the
// token's quote escaped, and no trailing newline.
const char* const sample_file =
    "{\n"
    "  \"access_token\": \"acc\\\"ess\",\n"
    "  \"refresh_token\": \"refresh\",\n"
    "  \"expires_at\": 1700000000,\n"
    "  \"user\": {\n"
    "    \"id\": \"u-1\",\n"
    "    \"email\": \"ann@example.com\",\n"
    "    \"name\": \"Ann\",\n"
    "    \"avatar_url\": \"https://a/p.png\",\n"
    "    \"created_at\": \"2026-01-02T03:04:05Z\"\n"
    "  }\n"
    "}";

TEST(AuthFile, SavedBytesAreExactAndOwnerOnly) {
    quillora::test::TempDir dir;
    SessionStore store;
    // The "data" folder does not exist yet, so store_session has to create it before writing.
    const auto path = dir.path() / "data" / "auth.json";
    store.set_auth_file_path(path);
    store.set_auth_file_path(dir.path() / "elsewhere.json");  // the first path stays
    store.store_session(sample_session());

    // The file is read at the first path, so a second set_auth_file_path that replaced the path
    // would make this read fail.
    EXPECT_EQ(quillora::common::read_file(path), std::string(sample_file));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store.session(), sample_session());
    // Parsing the expected bytes gives back the same session, so writing and reading agree.
    EXPECT_EQ(quillora::auth::parse_session(sample_file), sample_session());
}

// A user who keeps auth.json behind a link gets the tokens written to the
// link's target; signing out must take them away from there too.
TEST(AuthFile, SignOutRemovesTheTokensBehindALink) {
    quillora::test::TempDir dir;
    const auto target = dir.path() / "dotfiles" / "auth.json";
    std::filesystem::create_directories(target.parent_path());
    const auto path = dir.path() / "data" / "auth.json";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    SessionStore store;
    store.set_auth_file_path(path);

    store.store_session(sample_session());
    EXPECT_EQ(quillora::common::read_file(target), std::string(sample_file));
    // Clearing deletes the link's target; the symlink itself is left dangling.
    store.store_session(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(path));  // the user's link stays
    // Writing through the dangling link creates the target again.
    store.store_session(sample_session());
    EXPECT_EQ(quillora::common::read_file(target), std::string(sample_file));
}

TEST(AuthFile, ReadingRules) {
    const std::string user = R"({"id":"u","email":"e","name":"n","avatar_url":"a","created_at":"c"})";
    // Builds a valid document with the given expires_at text and, when `u` is not empty, that user
    // object instead.
    auto file = [&](const std::string& expires, const std::string& u = "") {
        return R"({"access_token":"a","refresh_token":"r","expires_at":)" + expires + R"(,"user":)" +
               (u.empty() ? user : u) + "}";
    };
    struct Case {
        std::string text;
        bool reads;
    };
    // Accepted: surrounding whitespace, unknown keys at either level, and 18446744073709551615,
    // the largest uint64. Refused: a negative, fractional, exponent, quoted or one-past-uint64
    // expires_at, a missing or null user field, a missing expires_at, a repeated key, any text
    // after the object, a bare null and an empty input.
    const Case cases[] = {
        {file("5"), true},
        {"  " + file("18446744073709551615") + "\n", true},
        {R"({"x":1,"access_token":"a","refresh_token":"r","expires_at":5,"user":{"extra":[],"id":"u","email":"e","name":"n","avatar_url":"a","created_at":"c"}})",
         true},
        {file("-1"), false},
        {file("5.0"), false},
        {file("1e3"), false},
        {file("18446744073709551616"), false},
        {file("\"5\""), false},
        {file("5", R"({"id":"u","email":"e","name":"n","avatar_url":"a"})"), false},
        {file("5", R"({"id":"u","email":"e","name":null,"avatar_url":"a","created_at":"c"})"), false},
        {R"({"access_token":"a","refresh_token":"r","user":)" + user + "}", false},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":5,"user":)" + user + "}", false},
        {file("5") + "x", false},
        {file("5") + "{}", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        bool read = true;
        // Only JsonError counts as a refusal; any other exception escapes and fails the test.
        try {
            quillora::auth::parse_session(c.text);
        } catch (const quillora::common::JsonError&) {
            read = false;
        }
        EXPECT_EQ(read, c.reads) << c.text;
    }
}

TEST(AuthFile, BadFileGivesNoSessionAndStaysOnDisk) {
    quillora::test::TempDir dir;
    const auto path = dir.path() / "auth.json";
    // A missing file gives no session rather than an exception.
    EXPECT_FALSE(quillora::auth::load_session_file(path).has_value());
    quillora::common::write_file_atomic(path, R"({"access_token":"a"})");
    EXPECT_FALSE(quillora::auth::load_session_file(path).has_value());
    // A file that fails to parse is not deleted.
    EXPECT_TRUE(std::filesystem::exists(path));
    quillora::common::write_file_atomic(path, sample_file);
    EXPECT_EQ(quillora::auth::load_session_file(path), sample_session());
}

TEST(AuthFile, AFifoOrAFileOverOneMebibyteGivesNoSessionWithoutWaiting) {
    quillora::test::TempDir dir;
    const auto path = dir.path() / "auth.json";
    const std::string text = sample_file;
    // Pads the valid document with spaces up to exactly 1 << 20 = 1048576 bytes; trailing
    // whitespace is allowed, so it still parses, while one byte more is over the limit.
    const std::string at_bound = text + std::string((1 << 20) - text.size(), ' ');
    quillora::common::write_file_atomic(path, at_bound, 0600);
    EXPECT_EQ(quillora::auth::load_session_file(path), sample_session());
    quillora::common::write_file_atomic(path, at_bound + " ", 0600);
    EXPECT_FALSE(quillora::auth::load_session_file(path).has_value());
    EXPECT_EQ(std::filesystem::file_size(path), (1u << 20) + 1);  // left in place

    const auto fifo_path = dir.path() / "fifo" / "auth.json";
    std::filesystem::create_directories(fifo_path.parent_path());
    quillora::test::Fifo fifo(fifo_path);
    // The load must return with no writer on the FIFO's other end, and the FIFO stays in place.
    EXPECT_FALSE(quillora::auth::load_session_file(fifo_path).has_value());
    EXPECT_TRUE(std::filesystem::is_fifo(fifo_path));
}

TEST(SessionStore, FailedWriteKeepsThePreviousSession) {
    quillora::test::TempDir dir;
    // A plain file where the data folder should be: no folder can be made
    // there, whoever runs the test.
    const auto blocker = dir.path() / "data";
    SessionStore store;
    store.set_auth_file_path(blocker / "auth.json");
    // Written after the path is set, so the store already points below a plain file when it tries
    // to create the folder.
    quillora::common::write_file_atomic(blocker, "not a folder");

    // load sets the in-memory session without writing, since it succeeds even though no file can
    // be written here.
    store.load(sample_session());
    Session other = sample_session();
    other.access_token = "new";
    try {
        store.store_session(other);
        ADD_FAILURE() << "write below a plain file succeeded";
    } catch (const quillora::common::OsError& e) {
        // The OsError message must carry the "(os error " detail.
        EXPECT_NE(std::string(e.what()).find("(os error "), std::string::npos) << e.what();
    }
    // The in-memory session changes only after the file write succeeds.
    EXPECT_EQ(store.session(), sample_session());
}

TEST(SessionStore, ClearingDeletesTheFileAndNeedsAPath) {
    quillora::test::TempDir dir;
    SessionStore store;
    // With no path set, even clearing fails, with the message "auth not initialised".
    try {
        store.store_session(std::nullopt);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "auth not initialised");
    }
    const auto path = dir.path() / "auth.json";
    store.set_auth_file_path(path);
    // Clearing when no file exists is not an error.
    store.store_session(std::nullopt);  // no file yet: fine
    store.store_session(sample_session());
    store.store_session(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(store.has_session());
}

TEST(SessionStore, CurrentTokenNeedsMoreThanSixtySeconds) {
    std::atomic<std::uint64_t> now{1000};
    // The store reads time only through this function, so the test moves time by setting now.
    SessionStore store([&] { return now.load(); });
    EXPECT_FALSE(store.current_token().has_value());
    // A token is current only when expires_at > now + 60: with now 1000, 1060 > 1060 is false and
    // 1061 > 1060 is true.
    store.load(sample_session(1060));
    EXPECT_FALSE(store.current_token().has_value());
    EXPECT_TRUE(store.has_session());  // expired still counts as stored
    store.load(sample_session(1061));
    EXPECT_EQ(store.current_token(), "acc\"ess");
    now = 1001;
    // At now 1001, now + 60 is 1061, no longer below an expiry of 1061.
    EXPECT_FALSE(store.current_token().has_value());
    store.load(sample_session(UINT64_MAX));
    // A plain now + 60 here would wrap to 49 and make the token look fresh; the store must still
    // refuse it.
    now = UINT64_MAX - 10;  // now + 60 must not wrap around
    EXPECT_FALSE(store.current_token().has_value());
}

TEST(AuthStatusJson, WritesUserOrNullAndTheOptionalCode) {
    SessionStore store;
    // The argument becomes "configured"; with no session "user" is null, and "needs_code" appears
    // only when passed.
    const AuthStatus out = store.auth_status_snapshot(true);
    EXPECT_EQ(quillora::auth::auth_status_json(out), R"({"configured":true,"user":null})");
    store.load(sample_session());
    EXPECT_EQ(quillora::auth::auth_status_json(store.auth_status_snapshot(true), false),
              R"({"configured":true,"user":{"id":"u-1","email":"ann@example.com","name":"Ann",)"
              R"("avatar_url":"https://a/p.png","created_at":"2026-01-02T03:04:05Z"},"needs_code":false})");
    EXPECT_EQ(quillora::auth::auth_status_json(store.auth_status_snapshot(false)).substr(0, 20),
              R"({"configured":false,)");
}

}  // namespace
