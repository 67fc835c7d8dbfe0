#pragma once
// A TCP server on 127.0.0.1 that answers with exactly the bytes a test writes,
// for answers no HTTP library sends: a head cut off in the middle, a body
// without end. Each connection runs the test's script on a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillora::test {

class RawConnection {
public:
    explicit RawConnection(int fd) : fd_(fd) {}

    // Reads one request: its head, then as many body bytes as its
    // Content-Length names. Answers the head; "" when the peer went away.
    std::string read_request();
    // Writes all of `bytes`; false once the peer is gone.
    bool send(std::string_view bytes);
    // Writes `piece` again and again until the peer is gone; answers how many
    // bytes went out.
    std::uint64_t send_until_closed(std::string_view piece);

private:
    int fd_;
};

class RawServer {
public:
    using Script = std::function<void(RawConnection&)>;

    // The connection is closed when the script returns.
    explicit RawServer(Script script);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;
    std::uint16_t port() const { return port_; }

private:
    void accept_loop();

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::set<int> open_;  // connections whose script still runs
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A script: reads the request, then sends `head` and `body_piece` without end.
RawServer::Script endless_answer(std::string head, std::string body_piece);

}  // namespace quillora::test
