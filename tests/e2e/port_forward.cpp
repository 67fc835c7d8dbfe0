/*
 * Relays TCP between loopback ports with one thread per job. The constructor binds the listener
 * and starts `accept_loop`, which connects each accepted client to `target_port_` and starts a
 * `pump` thread for the pair, kept in `pumps_` under `lock_`. Every poll in both loops also
 * watches the read end of `stop_pipe_`. The destructor closes the write end, so every loop wakes
 * and returns, and then joins the threads.
 */
#include "port_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillora::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address are put into network byte order.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool send_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising
        // SIGPIPE. A short send moves `data` on and sends the rest.
        ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero or failed send counts as failure; the caller then ends that direction.
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

PortForward::PortForward(int listen_port, int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(listen_port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(listen_port) + ": " + reason);
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    acceptor_ = std::thread([this] { accept_loop(); });
}

PortForward::~PortForward() {
    ::close(stop_pipe_[1]);  // wakes every poll that watches the read end
    // The acceptor is joined before `pumps_` is taken, so no pump thread can be added after the
    // swap.
    acceptor_.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(lock_);
        pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(stop_pipe_[0]);
    ::close(listener_);
}

void PortForward::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe becomes readable only when its write end is closed.
        if (fds[1].revents) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(target_port_);
        // A client whose upstream cannot be reached is dropped and the loop goes on accepting.
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(upstream);
            ::close(client);
            continue;
        }
        std::lock_guard lock(lock_);
        pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
}

void PortForward::pump(int client, int upstream) {
    // Each direction is closed for writing when the other side ends it; the
    // pair is done when both have ended.
    bool open[2] = {true, true};  // client->upstream, upstream->client
    char buffer[16384];
    while (open[0] || open[1]) {
        // poll ignores a negative descriptor, so a side that has ended is no longer watched while
        // the other still flows.
        pollfd fds[3] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? upstream : -1, POLLIN, 0},
                         {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) break;
        for (int side = 0; side < 2; ++side) {
            if (!open[side] || !fds[side].revents) continue;
            const int from = side == 0 ? client : upstream;
            const int to = side == 0 ? upstream : client;
            ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            // An interrupted recv skips this side for this round; the next poll reports it again.
            if (n < 0 && errno == EINTR) continue;
            // recv returning 0 means the sender ended its stream. Shutting down writing on the
            // receiver passes that end along while the opposite direction stays open.
            if (n <= 0 || !send_all(to, buffer, n)) {
                open[side] = false;
                ::shutdown(to, SHUT_WR);
            }
        }
    }
    ::close(client);
    ::close(upstream);
}

}  // namespace quillora::test
