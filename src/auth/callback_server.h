#pragma once
// The one-shot HTTP server behind the redirect address of a Google sign-in:
// it waits on a loopback listener for the browser to come back with the
// authorization code, answers it with a small page, and closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::auth {

enum class Base64Alphabet {
    url_safe,  // "-" and "_", no "=" fill: the PKCE verifier and challenge
    standard,  // "+" and "/", "=" fill to a multiple of four: the page's logo
};
// Never fails.
std::string base64url_encode(std::string_view bytes, Base64Alphabet alphabet);

// A listening TCP socket on 127.0.0.1. Owns the socket: it is closed when the
// object goes away, on every path.
class CallbackListener {
public:
    CallbackListener() = default;
    CallbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~CallbackListener() { close(); }
    CallbackListener(CallbackListener&& other) noexcept;
    CallbackListener& operator=(CallbackListener&& other) noexcept;
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The first of the ports first_port..last_port, in order, on which a socket
// could be created, bound to 127.0.0.1 and set listening (backlog 128);
// nothing when every one failed. The socket is not inherited by child
// processes.
std::optional<CallbackListener> bind_callback_listener(std::uint16_t first_port, std::uint16_t last_port);

// How long the server waits, and how many connections it keeps. Values so
// tests can shorten them.
struct CallbackServerLimits {
    std::chrono::milliseconds wait{300'000};        // the whole wait for the callback
    std::chrono::milliseconds pause{100};           // longest wait between looks at the cancel flag
    std::chrono::milliseconds read_budget{5'000};   // reading one connection, in total
    // Connections read at once; a new one past this drops the oldest.
    std::size_t max_connections = 32;
};

inline constexpr std::size_t callback_request_limit = 8192;  // bytes read of one request
inline constexpr std::string_view callback_path = "/auth/callback";
inline constexpr std::string_view sign_in_cancelled = "Sign-in cancelled.";
inline constexpr std::string_view sign_in_timed_out = "Sign-in timed out. Try again.";
inline constexpr std::string_view sign_in_without_code =
    "Sign-in didn't return a code. Check that http://127.0.0.1:*/** is an allowed redirect URL in Supabase.";

// The answer to every request that is not the callback: exactly these 64 bytes.
inline constexpr std::string_view not_found_answer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The page the browser shows at the end: "You're signed in" when a code
// arrived, "Sign-in didn't finish" otherwise. `logo_base64` is the logo PNG in
// standard base64, inlined so the page needs no second request.
std::string callback_page(bool signed_in, std::string_view logo_base64);

// The request target of a request's first bytes: the second white-space
// separated token of its first line, or "/" when there is none.
std::string request_target(std::string_view request_bytes);

// Waits on `listener` for the browser's request on /auth/callback and answers
// its authorization code (possibly empty). Requests on other paths get the
// 404 answer, requests that do not parse are dropped, and the wait goes on.
// Connections are read side by side, each within its read budget, so an idle
// or slow one never holds up another. Only a request line that ends in CR LF
// within callback_request_limit bytes is looked at; a connection that closes,
// fills the limit or runs out of its budget before that gets the 404 answer.
//
// Throws std::runtime_error with sign_in_cancelled once `cancel` is seen set
// (looked at before the first accept and after each), sign_in_timed_out after
// limits.wait, "Google sign-in failed: <error>" or sign_in_without_code when
// the callback carries no code, and common::OsError when the listener fails.
// Closes the listener before it returns, on every path. Blocks the calling
// thread: run it on the runtime's pool for blocking work.
std::string google_callback_server(CallbackListener listener, const std::atomic<bool>& cancel,
                                   std::string_view logo_base64, const CallbackServerLimits& limits = {});

}  // namespace quillora::auth
