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

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillora::auth {
namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

// Reads until the first CR LF, 8,192 bytes, the peer's end, a failed read or
// the end of the budget, whichever comes first. The budget covers the whole
// read, so a client that drips bytes cannot hold the server longer than a
// silent one.
std::string read_request(int fd, std::chrono::milliseconds budget) {
    std::string buffer(callback_request_limit, '\0');
    std::size_t size = 0;
    const auto deadline = Clock::now() + budget;
    while (true) {
        if (size >= 2 && std::string_view(buffer.data(), size).find("\r\n") != std::string_view::npos) break;
        if (size >= buffer.size()) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, buffer.data() + size, buffer.size() - size, 0);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    buffer.resize(size);
    return buffer;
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

// One accepted connection; an outcome when it was the callback.
std::optional<Outcome> handle_connection(int fd, std::string_view logo_base64,
                                         const CallbackServerLimits& limits) {
    const std::string target = request_target(read_request(fd, limits.read_budget));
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

std::string google_callback_server(CallbackListener listener_in, const std::atomic<bool>& cancel,
                                   std::string_view logo_base64, const CallbackServerLimits& limits) {
    CallbackListener listener = std::move(listener_in);
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) < 0) common::throw_errno();

    const auto deadline = Clock::now() + limits.wait;
    if (cancel.load()) throw std::runtime_error(std::string(sign_in_cancelled));
    while (true) {
        if (Clock::now() > deadline) throw std::runtime_error(std::string(sign_in_timed_out));
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (!accept_should_retry(error)) throw common::OsError(error);
            std::this_thread::sleep_for(limits.pause);
        } else {
            std::optional<Outcome> outcome;
            {
                UniqueFd connection(fd);
                outcome = handle_connection(connection.get(), logo_base64, limits);
            }
            if (outcome) {
                listener.close();
                if (!outcome->has_code) throw std::runtime_error(outcome->text);
                return std::move(outcome->text);
            }
        }
        if (cancel.load()) throw std::runtime_error(std::string(sign_in_cancelled));
    }
}

}  // namespace quillora::auth
