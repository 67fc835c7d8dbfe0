#pragma once
// The self-updater's own HTTP client (it never uses the process's shared
// one): GET only, TLS 1.2 or newer with certificate and host-name checks, a
// total time-out over the whole exchange including redirects, and redirects
// followed by hand so each address is checked before anything is sent to it.
//
// Address rule: https only. Tests against plain-http servers on this machine
// turn on `allow_http_loopback`, which admits http to 127.0.0.1, localhost and
// [::1] as well; nothing read at run time can turn it on.

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::update {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct FetchRequest {
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::chrono::milliseconds timeout{30'000};  // the whole exchange, redirects included
    std::optional<std::string> proxy;           // none: the usual proxy environment variables
    // The largest body taken. A longer announced length (after on_head) and a
    // body that grows past it end the exchange with common::BodyTooLarge.
    std::uint64_t max_body_bytes = 1 << 20;
};

struct FetchHead {
    int status = 0;
    // The Content-Length header read as an unsigned whole number; nullopt when
    // it is missing or is not such a number.
    std::optional<std::uint64_t> content_length;
};

struct FetchOptions {
    std::string user_agent;
    bool allow_http_loopback = false;  // tests only
    int max_redirects = 5;
};

// Whether the client may send a request to `url` under the address rule.
bool address_allowed(std::string_view url, bool allow_http_loopback);

// "404 Not Found": the status code and its standard reason phrase
// ("<unknown status code>" for a code without one).
std::string status_display(int status);

class UpdateClient {
public:
    explicit UpdateClient(FetchOptions options);

    // Sends the GET and streams the final answer: `on_head` once, then
    // `on_data` for each piece of the body as it arrives, never more than
    // the request's max_body_bytes in all. Any answer status is handed over;
    // failing statuses are the caller's to judge. Throws
    // common::TransportError when the exchange fails (an address the rule
    // refuses, too many redirects, no connection, TLS, time-out, a body cut
    // short; common::BodyTooLarge for a body past the limit), or whatever a
    // callback threw.
    FetchHead get(const FetchRequest& request, const std::function<void(const FetchHead&)>& on_head,
                  const std::function<void(std::string_view)>& on_data) const;

private:
    FetchOptions options_;
};

}  // namespace quillora::update
