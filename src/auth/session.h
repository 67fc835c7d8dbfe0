#pragma once
// The signed-in account: the records, the store that holds the session in
// memory, and its file auth.json.
//
// Only the store changes who is signed in. Every save writes auth.json first
// and changes memory only after the file was written, so a session that could
// not be saved never becomes the signed-in one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::auth {

struct User {
    std::string id;
    std::string email;
    std::string name;
    std::string avatar_url;
    std::string created_at;

    bool operator==(const User&) const = default;
};

struct Session {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // whole seconds since the Unix epoch
    User user;

    bool operator==(const Session&) const = default;
};

// Who is signed in, as the account commands answer it.
struct AuthStatus {
    bool configured = false;
    std::optional<User> user;
};

// Wall-clock time in whole seconds since the Unix epoch (0 before it).
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_clock_secs();

// A token counts as valid while it has more than this many seconds to live.
inline constexpr std::uint64_t token_margin_secs = 60;

// a + b, held at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// ---- auth.json ----
// Pretty JSON (two-space indent), members in record order, no final newline.
std::string session_json(const Session& session);
// Strict reading: all members required, strings not null, expires_at a
// non-negative integer, unknown members skipped, a repeated member or trailing
// text fails. Throws common::JsonError.
Session parse_session(std::string_view text);
// The session saved in `path`; nullopt when the file is missing, unreadable
// (anything but a regular file and a file over 1 MiB included) or does not
// read. The file is left in place either way.
std::optional<Session> load_session_file(const std::filesystem::path& path);

// ---- answers to the pages ----
// {"id":…,"email":…,"name":…,"avatar_url":…,"created_at":…}, compact.
std::string user_json(const User& user);
// {"configured":…,"user":…} with "needs_code" as a third member when given.
std::string auth_status_json(const AuthStatus& status, std::optional<bool> needs_code = std::nullopt);

// The session in memory and its file.
//
// Every save and every clearing moves the store to a new generation. A
// renewal or sign-in that started from one generation saves only while that
// generation is still current, so a sign-out (or a new sign-in) is never
// undone by a slower exchange that began before it.
class SessionStore {
public:
    explicit SessionStore(Clock clock = system_clock_secs);

    // Set once at start-up; a second call keeps the first path.
    void set_auth_file_path(std::filesystem::path path);
    std::optional<std::filesystem::path> auth_file_path() const;

    // Puts the session read at start-up into memory; writes nothing.
    void load(std::optional<Session> session);

    // With a session: writes auth.json (owner-only), then stores it. Without:
    // deletes auth.json (a failure, the file's absence included, is ignored)
    // and empties the store. Throws "auth not initialised" when no path is set
    // and the file system's error when the file cannot be written; the store
    // then keeps what it held.
    void store_session(std::optional<Session> session);

    // The same, but only while `generation` is still current; answers whether
    // it happened. `new_account` marks a sign-in, which starts a new generation
    // (a renewal of the same account does not).
    bool store_session_if_current(std::optional<Session> session, std::uint64_t generation,
                                  bool new_account = false);

    struct Snapshot {
        std::optional<Session> session;
        std::uint64_t generation = 0;
    };
    Snapshot snapshot() const;

    // For renewals and profile updates: replaces the session only while
    // nothing changed since `from` was taken, neither who is signed in nor the
    // tokens, so an older copy never overwrites a newer one (whose rotated
    // refresh token would otherwise be lost). Clearing starts a new
    // generation. Answers whether it happened; throws like store_session.
    bool replace_if_unchanged(const Snapshot& from, std::optional<Session> session);
    std::optional<Session> session() const;
    std::uint64_t generation() const;

    // A copy of the access token while it has more than 60 seconds to live.
    std::optional<std::string> current_token() const;
    // Whether a session is stored, whatever its expiry.
    bool has_session() const;
    // `configured` as given, and a copy of the stored user.
    AuthStatus auth_status_snapshot(bool configured) const;

    std::uint64_t now() const { return clock_(); }

private:
    void write_or_delete(const std::optional<Session>& session, const std::filesystem::path& path);

    Clock clock_;
    mutable std::mutex lock_;  // the session and the generation; held only to copy or replace
    std::optional<Session> session_;
    std::uint64_t generation_ = 0;
    // Serialises saves, so a file write and the change in memory that follows
    // it are never interleaved with another save or a sign-out.
    std::mutex save_lock_;
    mutable std::mutex path_lock_;
    std::optional<std::filesystem::path> auth_file_path_;
};

}  // namespace quillora::auth
