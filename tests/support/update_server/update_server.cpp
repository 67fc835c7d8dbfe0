/*
 * Serves scripted replies per path over HTTP on a loopback port, with cpp-httplib's accept loop on
 * a background thread. Each GET is logged under m_ before its reply is looked up, and cv_ is
 * notified so wait_for can count requests by path. A copy of the reply is then streamed, either
 * with a length or chunked, in pieces of the requested size. Hooks run before the answer and after
 * each piece, and an optional cut-off drops the connection. set, requests, count and wait_for run
 * on the test thread while requests are served.
 */
#include "update_server/update_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace quillora::test {

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string out(s);
        // Both sides are lowered byte by byte, so "content-length" matches "Content-Length".
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        bool found;
        {
            std::lock_guard lock(m_);
            LoggedRequest entry{req.method, req.path, {}};
            for (const auto& [k, v] : req.headers) entry.headers.emplace_back(k, v);
            log_.push_back(std::move(entry));
            auto it = replies_.find(req.path);
            found = it != replies_.end();
            // The reply is copied so its hooks run outside the lock, and a later set() does not
            // change an answer already started.
            if (found) reply = it->second;
        }
        cv_.notify_all();
        if (!found) {
            res.status = 404;
            return;
        }
        // before runs without the lock, so it can block to hold the answer while the test still
        // calls set or wait_for.
        if (reply.before) reply.before();
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
        auto body = std::make_shared<std::string>(std::move(reply.body));
        // A piece of 0 means the whole body in one write. The max with 1 keeps the piece nonzero
        // for an empty body.
        std::size_t piece = reply.piece ? reply.piece : std::max<std::size_t>(body->size(), 1);
        auto after = reply.after_piece;
        auto cut = reply.cut_after;
        auto write_piece = [body, piece, after, cut](std::size_t offset, httplib::DataSink& sink) {
            // The cut is checked before each write, so it lands on a piece boundary at or past
            // cut_after. With piece 400 and cut 1000, writes go at offsets 0, 400 and 800, and the
            // call at 1200 returns false.
            if (cut && offset >= cut) return false;
            std::size_t n = std::min(piece, body->size() - offset);
            if (!sink.write(body->data() + offset, n)) return false;
            if (after) after(offset + n);
            return true;
        };
        const char* type = "application/octet-stream";
        if (reply.framing == Reply::Framing::length) {
            if (body->empty()) {
                res.set_content("", type);
                return;
            }
            res.set_content_provider(body->size(), type,
                                     [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return write_piece(offset, sink);
                                     });
            return;
        }
        // This header goes on top of chunked framing, so the response contradicts itself.
        if (reply.framing == Reply::Framing::chunked_zero) res.set_header("Content-Length", "0");
        // The chunked provider's offset is not used. Progress is kept in a shared counter instead.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(type, [body, piece, after, cut, sent](std::size_t, httplib::DataSink& sink) {
            if (cut && *sent >= cut) return false;
            if (*sent >= body->size()) {
                sink.done();
                return true;
            }
            std::size_t n = std::min(piece, body->size() - *sent);
            if (!sink.write(body->data() + *sent, n)) return false;
            *sent += n;
            if (after) after(*sent);
            return true;
        });
    });
    // Binding first fixes port_, so url() is valid before the accept loop starts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the update server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the accept loop runs, so a server stopped too
    // early would never end: wait for the loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            server_->stop();
            thread_.join();
            throw std::runtime_error("the update server did not start");
        }
        std::this_thread::yield();
    }
}

UpdateServer::~UpdateServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void UpdateServer::set(const std::string& path, Reply reply) {
    std::lock_guard lock(m_);
    replies_[path] = std::move(reply);
}

std::vector<LoggedRequest> UpdateServer::requests() const {
    std::lock_guard lock(m_);
    return log_;
}

std::size_t UpdateServer::count(std::string_view path) const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& r : log_) n += r.path == path;
    return n;
}

bool UpdateServer::wait_for(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    // The count is redone under the lock on each wake, and every logged request notifies.
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& r : log_) seen += r.path == path;
        return seen >= n;
    });
}

}  // namespace quillora::test
