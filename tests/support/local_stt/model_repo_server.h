#pragma once
// A model repository on 127.0.0.1 for download tests. It answers
// GET /whisper.cpp/resolve/main/ggml-{id}.bin with a scripted body of zero
// bytes and logs every request path.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillora::test {

class ModelRepoServer {
public:
    struct Answer {
        int status = 200;
        std::uint64_t body_bytes = 0;
        // Content-Length: the body's own length when true; with false the
        // body is sent chunked, without a length.
        bool announce_length = true;
        std::optional<std::string> location{};  // sent as a Location header
        // Stop sending after this many bytes and keep the connection open
        // (a stalled transfer) until the server stops.
        std::optional<std::uint64_t> stall_after{};
        // Hold the body back until release() is called.
        bool gated = false;
        // Send at most this many bytes a second (a slow connection).
        std::optional<std::uint64_t> bytes_per_second{};
    };

    ModelRepoServer();
    ~ModelRepoServer();
    ModelRepoServer(const ModelRepoServer&) = delete;
    ModelRepoServer& operator=(const ModelRepoServer&) = delete;

    // "http://127.0.0.1:<port>": the repository base the download is given.
    std::string base_url() const;

    void set_answer(Answer a);
    // Lets a gated body go.
    void release();
    // Blocks until a gated request has arrived and is waiting.
    void wait_until_gated();
    std::vector<std::string> requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex m_;
    std::condition_variable cv_;
    Answer answer_;
    bool released_ = false;
    bool waiting_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<std::string> requests_;
};

}  // namespace quillora::test
