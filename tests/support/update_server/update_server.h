#pragma once
// A scripted release server on 127.0.0.1 for the self-update tests: each path
// answers what the test set for it (404 otherwise), with the framing and
// pacing the test asks for, and every request is logged.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quillora::test {

struct LoggedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    enum class Framing {
        length,        // Content-Length of the body
        chunked,       // chunked, no Content-Length
        chunked_zero,  // chunked, plus a "Content-Length: 0" that does not hold
    };
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    Framing framing = Framing::length;
    std::size_t piece = 0;                       // bytes per write; 0: the whole body in one write
    std::function<void()> before{};              // runs before the answer starts (to hold it)
    std::function<void(std::size_t)> after_piece{};  // runs after each write with the bytes sent so far
    std::size_t cut_after = 0;                   // drop the connection once this many bytes went out; 0: never
};

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;
    void set(const std::string& path, Reply reply);

    std::vector<LoggedRequest> requests() const;
    std::size_t count(std::string_view path) const;
    // Waits until `path` was requested `n` times; answers whether it was in time.
    bool wait_for(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::map<std::string, Reply> replies_;
    std::vector<LoggedRequest> log_;
};

}  // namespace quillora::test
