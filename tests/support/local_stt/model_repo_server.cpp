/*
 * Serves zero-filled downloads on a loopback port, shaped by one scripted Answer that set_answer
 * replaces under the mutex. Each GET logs its path, copies the current answer and streams 256 KiB
 * chunks through a content provider, with a length or chunked. A gated answer holds the first
 * chunk on the condition variable until release() or shutdown, and wait_until_gated lets a test
 * block until then.
 */
#include "local_stt/model_repo_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace quillora::test {

namespace {
constexpr std::size_t chunk_size = 256 * 1024;
}

ModelRepoServer::ModelRepoServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(R"(/whisper\.cpp/resolve/main/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        Answer a;
        {
            // The answer is copied under the lock, so a set_answer during a transfer leaves that
            // transfer unchanged.
            std::lock_guard lock(m_);
            requests_.push_back(req.path);
            a = answer_;
        }
        res.status = a.status;
        if (a.location) res.set_header("Location", *a.location);
        // An empty body with no gate or stall needs no provider.
        if (a.body_bytes == 0 && !a.gated && !a.stall_after) {
            res.set_content("", "application/octet-stream");
            return;
        }
        auto zeros = std::make_shared<std::string>(chunk_size, '\0');
        const auto began = std::chrono::steady_clock::now();
        auto provide = [this, a, zeros, began](std::size_t offset, httplib::DataSink& sink) {
            // The gate is checked only at offset 0, so it holds back the first write alone.
            if (a.gated && offset == 0) {
                std::unique_lock lock(m_);
                waiting_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return released_ || stopping_.load(); });
            }
            // With 1 MiB of body and stall_after at 300 KiB, end is 300 KiB: one 256 KiB chunk,
            // then 44 KiB, then the stall.
            const std::uint64_t end = a.stall_after ? std::min(*a.stall_after, a.body_bytes) : a.body_bytes;
            if (offset >= end) {
                if (a.stall_after) {
                    // Hold the connection open, sending nothing.
                    while (!stopping_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return false;
                }
                // A chunked stream ends only with done(); with a length, the transfer ends at the
                // announced size.
                if (!a.announce_length) sink.done();
                return true;
            }
            if (a.bytes_per_second) {
                // Not before `offset` bytes are due at that pace.
                const auto due = began + std::chrono::microseconds(offset * 1'000'000 / *a.bytes_per_second);
                while (!stopping_ && sink.is_writable() && std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (stopping_) return false;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, end - offset));
            return sink.write(zeros->data(), n);
        };
        if (a.announce_length) {
            res.set_content_provider(static_cast<std::size_t>(a.body_bytes), "application/octet-stream",
                                     [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        } else {
            res.set_chunked_content_provider("application/octet-stream", provide);
        }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("model repository server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ModelRepoServer::~ModelRepoServer() {
    // stopping_ is set before the wake-up so gated and stalled providers see it and end.
    stopping_ = true;
    {
        std::lock_guard lock(m_);
        cv_.notify_all();
    }
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string ModelRepoServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelRepoServer::set_answer(Answer a) {
    std::lock_guard lock(m_);
    answer_ = std::move(a);
    // Each new answer starts closed, so a gated one needs its own release().
    released_ = false;
    waiting_ = false;
}

void ModelRepoServer::release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
}

void ModelRepoServer::wait_until_gated() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_; });
}

std::vector<std::string> ModelRepoServer::requests() const {
    std::lock_guard lock(m_);
    return requests_;
}

}  // namespace quillora::test
