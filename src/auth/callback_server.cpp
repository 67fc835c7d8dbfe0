#include "auth/callback_server.h"

#include "common/error.h"
#include "common/unicode.h"
#include "common/url.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace quillora::auth {
namespace {

using Clock = std::chrono::steady_clock;

// accept(2) reports these for a connection that went away or a network
// hiccup; they say nothing about the listener, so the wait goes on.
bool accept_should_retry(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// One accepted connection while its request line is being read.
struct Connection {
    int fd;
    Clock::time_point deadline;  // the end of its read budget
    std::string request;         // what arrived, at most callback_request_limit bytes
    bool finished = false;       // nothing more is read: it is answered next
};

// Reads what has arrived without waiting. Answers true once the connection
// has nothing more to give: its first line ended (an LF arrived), the limit is
// reached, the peer closed its side, or the read failed.
bool read_arrived(Connection& c) {
    char chunk[4096];
    while (c.request.size() < callback_request_limit) {
        const std::size_t room = std::min(sizeof chunk, callback_request_limit - c.request.size());
        const ssize_t n = ::recv(c.fd, chunk, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        if (n == 0) return true;
        c.request.append(chunk, static_cast<std::size_t>(n));
        if (std::string_view(chunk, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) return true;
    }
    return true;
}

// Whether the request's first line arrived whole: it ends in CR LF within the
// limit. A line cut off by the limit, the peer or the budget could be any
// prefix of a real one, and its query must not be taken as the callback's.
bool request_line_whole(std::string_view request) {
    const auto lf = request.find('\n');
    return lf != std::string_view::npos && lf > 0 && request[lf - 1] == '\r';
}

// Writes the whole answer; a browser that is gone is no error (and no
// SIGPIPE).
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Closing a socket with unread input makes the kernel reset the connection,
// and a browser that sees the reset may throw away the page it was sent. So
// the rest of the request that already arrived is read and dropped first.
void discard_unread(int fd) {
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) return;
    }
}

struct Outcome {
    bool has_code;
    std::string text;  // the code, or the failure
};

// Writes are blocking again, within the read budget, so the page goes out
// whole to a browser that reads it, and a peer that never reads cannot hold
// the server for longer than that.
void make_blocking(int fd, std::chrono::milliseconds budget) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const auto ms = budget.count();
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A connection that has finished reading; an outcome when it was the
// callback.
std::optional<Outcome> handle_connection(const Connection& c, std::string_view logo_base64,
                                         const CallbackServerLimits& limits) {
    const int fd = c.fd;
    make_blocking(fd, limits.read_budget);
    if (!request_line_whole(c.request)) {
        send_all(fd, not_found_answer);
        discard_unread(fd);
        return std::nullopt;
    }
    const std::string target = request_target(c.request);
    const auto parsed = common::parse_web_url("http://127.0.0.1" + target);
    if (!parsed.url) return std::nullopt;  // dropped without an answer
    if (parsed.url->path_text() != callback_path) {
        send_all(fd, not_found_answer);
        discard_unread(fd);
        return std::nullopt;
    }
    const auto code = common::query_param(*parsed.url, "code");
    auto error = common::query_param(*parsed.url, "error_description");
    if (!error) error = common::query_param(*parsed.url, "error");
    Outcome outcome;
    if (code)
        outcome = {true, *code};
    else if (error)
        outcome = {false, "Google sign-in failed: " + *error};
    else
        outcome = {false, std::string(sign_in_without_code)};
    const std::string page = callback_page(outcome.has_code, logo_base64);
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    discard_unread(fd);
    return outcome;
}

}  // namespace

std::string base64url_encode(std::string_view bytes, Base64Alphabet alphabet) {
    const char* table = alphabet == Base64Alphabet::url_safe
                            ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        out += table[group >> 18 & 63];
        out += table[group >> 12 & 63];
        out += table[group >> 6 & 63];
        out += table[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[group >> 18 & 63];
        out += table[group >> 12 & 63];
        if (rest == 2) out += table[group >> 6 & 63];
        if (alphabet == Base64Alphabet::standard) out.append(3 - rest, '=');
    }
    return out;
}

CallbackListener::CallbackListener(CallbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
    other.fd_ = -1;
}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

void CallbackListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<CallbackListener> bind_callback_listener(std::uint16_t first_port, std::uint16_t last_port) {
    for (std::uint32_t port = first_port; port <= last_port; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        CallbackListener listener(fd, static_cast<std::uint16_t>(port));
        // On Linux this lets no second listener onto the port; it only keeps
        // the port from being blocked by TIME_WAIT after our own last answer,
        // so a quick retry finds it free again.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
        if (::listen(fd, 128) != 0) continue;
        return listener;
    }
    return std::nullopt;
}

std::string callback_page(bool signed_in, std::string_view logo_base64) {
    const std::string_view title = signed_in ? "You're signed in" : "Sign-in didn't finish";
    const std::string_view message =
        signed_in ? "Go back to Quillora. You can close this tab." : "Go back to Quillora and try again.";
    std::string page;
    page.reserve(logo_base64.size() + 1200);
    page += "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillora</title>"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><style>"
            "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f4f1ea;color:#1a1a19;"
            "font:16px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}"
            ".card{text-align:center;padding:48px 40px;background:#fcfbf8;border:1px solid #e3dfd5;"
            "border-radius:24px;max-width:380px;box-shadow:0 30px 60px -40px rgba(60,40,20,.4)}"
            ".mark{display:block;width:64px;height:64px;margin:0 auto 22px}"
            "h1{font:400 36px/1.1 \"New York\",Georgia,serif;margin:0 0 10px}"
            "p{color:#6b6a66;margin:0}"
            "</style></head><body><div class=\"card\"><img class=\"mark\" alt=\"\" src=\"data:image/png;base64,";
    page += logo_base64;
    page += "\"><h1>";
    page += title;
    page += "</h1><p>";
    page += message;
    page += "</p></div></body></html>";
    return page;
}

std::string request_target(std::string_view request_bytes) {
    const std::string text = common::lossy_utf8(request_bytes);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // Tokens are separated by runs of Unicode white space; the second one is
    // the target.
    std::vector<std::string_view> tokens;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t i = 0;
    std::size_t start = none;
    while (i < line.size() && tokens.size() < 2) {
        const std::size_t at = i;
        const bool space = common::is_white_space(common::next_code_point(line, i));
        if (space && start != none) {
            tokens.push_back(line.substr(start, at - start));
            start = none;
        } else if (!space && start == none) {
            start = at;
        }
    }
    if (start != none && tokens.size() < 2) tokens.push_back(line.substr(start));
    return tokens.size() >= 2 ? std::string(tokens[1]) : std::string("/");
}

namespace {

// The connections being read, oldest first; every one still here is closed
// when the server ends.
class OpenConnections {
public:
    explicit OpenConnections(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}
    ~OpenConnections() {
        for (const auto& c : list_) ::close(c.fd);
    }
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;

    // Takes a new connection; past the cap the oldest is dropped unanswered.
    void add(int fd, Clock::time_point deadline) {
        if (list_.size() >= cap_) {
            ::close(list_.front().fd);
            list_.erase(list_.begin());
        }
        list_.push_back({fd, deadline, {}});
    }
    std::vector<Connection>& list() { return list_; }

private:
    std::size_t cap_;
    std::vector<Connection> list_;
};

}  // namespace

std::string google_callback_server(CallbackListener listener_in, const std::atomic<bool>& cancel,
                                   std::string_view logo_base64, const CallbackServerLimits& limits) {
    CallbackListener listener = std::move(listener_in);
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) < 0) common::throw_errno();

    const auto deadline = Clock::now() + limits.wait;
    if (cancel.load()) throw std::runtime_error(std::string(sign_in_cancelled));
    OpenConnections open(limits.max_connections);
    std::vector<pollfd> waiting;
    while (true) {
        if (Clock::now() > deadline) throw std::runtime_error(std::string(sign_in_timed_out));

        // Wait for a new connection or bytes on an open one, at most a pause
        // and never past the end of a connection's budget.
        auto wake = Clock::now() + limits.pause;
        waiting.assign(1, pollfd{listener.fd(), POLLIN, 0});
        for (const auto& c : open.list()) {
            waiting.push_back(pollfd{c.fd, POLLIN, 0});
            wake = std::min(wake, c.deadline);
        }
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(timeout, 0))) < 0 &&
            errno != EINTR)
            common::throw_errno();

        // Each connection that has finished reading is answered and closed.
        const auto now = Clock::now();
        auto& list = open.list();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const bool ready = waiting[i + 1].revents != 0;
            list[i].finished = (ready && read_arrived(list[i])) || now >= list[i].deadline;
        }
        for (std::size_t i = 0; i < list.size();) {
            Connection& c = list[i];
            if (!c.finished) {
                ++i;
                continue;
            }
            std::optional<Outcome> outcome = handle_connection(c, logo_base64, limits);
            ::close(c.fd);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            if (outcome) {
                listener.close();
                if (!outcome->has_code) throw std::runtime_error(outcome->text);
                return std::move(outcome->text);
            }
        }

        // New connections join the ones being read.
        for (std::size_t n = 0; n < std::max<std::size_t>(limits.max_connections, 1); ++n) {
            const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                if (!accept_should_retry(error)) throw common::OsError(error);
                break;
            }
            open.add(fd, Clock::now() + limits.read_budget);
        }
        if (cancel.load()) throw std::runtime_error(std::string(sign_in_cancelled));
    }
}

}  // namespace quillora::auth
