/*
 * Each test gets a fresh release server, temporary folder, event recorder, update state and
 * config, while the two key pairs are made once per suite. SetUp points the config at the server's
 * manifest path, trusts key_, allows http to loopback, runs as 0.2.4 and places the executable
 * path under a bin folder it creates; publish then puts a manifest and its signed package on the
 * server. WaitableEvents lets a server hook wait for a number of emitted events, and error_of
 * turns a thrown exception into its message for comparison.
 */
#pragma once
// A release server with a signing key, a running version of 0.2.4 and a copy
// of the executable to replace, shared by the self-update suites.

#include "signing.h"
#include "support/recording_events.h"
#include "support/test_support.h"
#include "update/self_update.h"
#include "update_server/update_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillora::test {

// RecordingEvents that can be waited on.
class WaitableEvents : public RecordingEvents {
public:
    // Records the event before counting it, so a waiter woken by the count finds the event already
    // recorded.
    void emit_to(std::string_view window, std::string_view event, std::string payload_json) override {
        RecordingEvents::emit_to(window, event, std::move(payload_json));
        std::lock_guard lock(m_);
        ++count_;
        cv_.notify_all();
    }
    // Answers false if the count is still below n when the timeout passes; the count covers every
    // emit since construction.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t count_ = 0;
};

class UpdateFixture : public ::testing::Test {
protected:
    static constexpr const char* manifest_path = "/updates/latest.json";
    static constexpr const char* package_path = "/releases/quillora";

    static void SetUpTestSuite() {
        keys_ = std::make_unique<TempDir>();
        key_ = make_signing_key(keys_->path(), "release");
        other_key_ = make_signing_key(keys_->path(), "other");
    }
    static void TearDownTestSuite() { keys_.reset(); }

    // The executable file itself is not created, and data_dir is only named, not made.
    void SetUp() override {
        config.endpoint = server.url(manifest_path);
        config.pubkey = key_.setting;
        config.current_version = "0.2.4";
        config.options.allow_http_loopback = true;
        config.options.executable = dir.path() / "bin" / "quillora";
        std::filesystem::create_directories(dir.path() / "bin");
        data_dir = dir.path() / "data";
    }

    // Built by plain concatenation without escaping, so the arguments must not contain quotes or
    // backslashes; the single platform entry points at package_path on this server.
    std::string manifest(const std::string& version, const std::string& signature,
                         const std::string& notes = "Faster dictation.") const {
        return R"({"version":")" + version + R"(","notes":")" + notes + R"(","platforms":{")" +
               update::current_platform() + R"(":{"url":")" + server.url(package_path) + R"(","signature":")" +
               signature + R"("}}})";
    }

    // Offers `package` as `version`, signed for it by `key` (the trusted key
    // unless told otherwise).
    void publish(const std::string& version, const std::string& package, Reply package_reply = {},
                 const SigningKey* by = nullptr) {
        // The signature covers package with the trusted comment for version on the current
        // platform.
        auto signature = sign(by ? *by : key_, package,
                              update::trusted_comment_for(version, update::current_platform()));
        server.set(manifest_path, Reply{.body = manifest(version, signature)});
        // The reply's status, pacing and hooks are kept; only its body is replaced by the package.
        package_reply.body = package;
        server.set(package_path, std::move(package_reply));
    }

    static inline std::unique_ptr<TempDir> keys_;
    static inline SigningKey key_;
    static inline SigningKey other_key_;

    UpdateServer server;
    TempDir dir;
    WaitableEvents events;
    update::UpdateState state;
    update::UpdaterConfig config;
    std::filesystem::path data_dir;
};

// The message of what `f` throws; "" when it returns.
template <class F>
std::string error_of(F&& f) {
    // Only exceptions derived from std::exception are caught; others propagate to the test.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace quillora::test
