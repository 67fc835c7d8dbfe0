/*
 * Implements a raw request reader and writer on one socket, plus a server on an ephemeral loopback
 * port that accepts on one thread and runs the test's script on a new thread per connection.
 * open_, guarded by m_, holds the descriptors whose script is still running, so the destructor can
 * shut them down. Each worker removes and closes its own descriptor.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace quillora::test {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Lowercasing makes the header name case-insensitive, and the leading CRLF keeps the request line
// from matching. 17 is the length of "\r\ncontent-length:", and stoul skips the spaces before the
// number. A missing header gives 0.
std::size_t content_length(const std::string& head) {
    const std::string text = lower(head);
    const auto at = text.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(text.substr(at + 17));
}

}  // namespace

std::string RawConnection::read_request() {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    // A closed peer or the 10 s receive timeout makes recv return zero or less, which answers "".
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return "";
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end + 4);
    // Body bytes are read only to drain them, so the client is not left blocked mid-send; for
    // example, a 120-byte head with Content-Length 30 reads until 150 bytes.
    const std::size_t wanted = head.size() + content_length(head);
    while (data.size() < wanted) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::uint64_t RawConnection::send_until_closed(std::string_view piece) {
    std::uint64_t sent = 0;
    while (send(piece)) sent += piece.size();
    return sent;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A zeroed port lets the kernel pick a free one, which getsockname then reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("raw server: no listener");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
    // The flag is noticed within one 20 ms poll; joining the acceptor first means workers_ and
    // open_ get no new entries while they are walked below.
    stopping_ = true;
    acceptor_.join();
    {
        // Scripts blocked in a send or a read end at once.
        std::lock_guard lock(m_);
        // Shutdown wakes a worker blocked in recv or send; only the worker closes its descriptor,
        // so the number cannot be reused while listed.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
}

std::string RawServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawServer::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval limit{10, 0};  // a script never waits for ever on a silent client
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::lock_guard lock(m_);
        open_.insert(fd);
        // The descriptor is entered in open_ under the same lock, so the destructor sees every
        // started worker.
        workers_.emplace_back([this, fd] {
            RawConnection connection(fd);
            try {
                script_(connection);
            } catch (...) {
            }
            // Erasing before close, under the lock, keeps the destructor from shutting down a
            // descriptor number already reused elsewhere.
            std::lock_guard done(m_);
            open_.erase(fd);
            ::close(fd);
        });
    }
}

RawServer::Script endless_answer(std::string head, std::string body_piece) {
    return [head = std::move(head), piece = std::move(body_piece)](RawConnection& c) {
        // The request is consumed before answering; the endless body starts only after the whole
        // head went out.
        c.read_request();
        if (c.send(head)) c.send_until_closed(piece);
    };
}

}  // namespace quillora::test
