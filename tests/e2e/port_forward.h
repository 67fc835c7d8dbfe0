#pragma once
// Forwards TCP connections from a fixed loopback port to another loopback
// port. The end-to-end program is built with a fixed backend address, while
// the fake backend takes whatever port the system gives it.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::test {

class PortForward {
public:
    // Listens on 127.0.0.1:`listen_port`; throws std::runtime_error when the
    // port cannot be taken.
    PortForward(int listen_port, int target_port);
    ~PortForward();
    PortForward(const PortForward&) = delete;
    PortForward& operator=(const PortForward&) = delete;

private:
    void accept_loop();
    void pump(int client, int upstream);

    int listener_ = -1;
    int target_port_;
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> pumps_;
};

}  // namespace quillora::test
