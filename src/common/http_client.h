#pragma once
// The one HTTP client of the process.
//
// Built once at start-up and shared by everything that talks to a server. It
// keeps one pool of connections, DNS answers and TLS sessions for all
// requests, so a warm-up request leaves a connection that the next request to
// the same origin reuses. Safe for concurrent use: every call runs its own
// exchange on the calling thread.
//
// Settings that hold for every request: HTTP and HTTPS only; TLS 1.2 or newer
// with certificate and host-name checks; a proxy from the usual environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy), except for
// loopback addresses, which are always reached directly; no redirects unless
// the request asks for them.
//
// Errors: a request that cannot be built (a header value with a control
// character, an unknown method) and every failure to complete the exchange
// (no connection, DNS, TLS, time-out, speed limit, a head or body cut short,
// an abort by the caller) throw TransportError; a body past the request's
// size limit throws BodyTooLarge, a kind of TransportError. An answer with
// any status, 4xx and 5xx included, is not an error of this client.

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::common {

// The body size limit of a request that sets none: far above any answer of
// the account backend's authentication API, profile table or usage query.
inline constexpr std::uint64_t default_body_limit = 1 << 20;  // 1 MiB

struct HttpHeader {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body. A file part has a file name and
// usually a content type; a plain text field has neither.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

// A request being built. Fill the fields directly or use the chaining
// helpers; nothing is checked until it is sent.
struct HttpRequest {
    std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH or DELETE
    std::string url;
    std::vector<HttpHeader> headers;  // sent in this order
    // Raw body bytes; sent only for methods other than GET and HEAD. Set a
    // Content-Type header yourself.
    std::string body;
    // When not empty, the body is multipart/form-data with these parts in
    // order, and `body` must be empty. The client picks the boundary and sets
    // the Content-Type header.
    std::vector<MultipartPart> multipart;

    // Covers the whole exchange, from connecting to the last byte of the
    // body. nullopt: no total limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Abort when fewer than `low_speed_bytes` per second arrive for
    // `low_speed_time` in a row (a stalled download). Off when the time is 0.
    std::uint32_t low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{0};
    // Redirects followed at most; 0 answers the redirect itself.
    int max_redirects = 0;
    // Follow a redirect only to an https address. Turn off only for tests
    // against plain-http loopback servers.
    bool redirects_https_only = true;
    // Polled about once a second while the exchange runs (also while nothing
    // arrives); answering true aborts it with TransportError.
    std::function<bool()> abort_when;
    // The largest answer body taken. A longer announced length ends the
    // exchange before any body byte is taken, a body that grows past it ends
    // it as soon as it does; either way with BodyTooLarge. A server cannot
    // make the client hold more than this.
    std::uint64_t max_body_bytes = default_body_limit;

    HttpRequest& header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
    HttpRequest& time_out(std::chrono::milliseconds t) {
        timeout = t;
        return *this;
    }
    // The last header of that name (compared without regard to ASCII case).
    std::optional<std::string> find_header(std::string_view name) const;
};

HttpRequest http_get(std::string url);
HttpRequest http_head(std::string url);
HttpRequest http_post(std::string url);
HttpRequest http_put(std::string url);

// The head of an answer: final status and headers, after any redirects.
struct HttpHead {
    int status = 0;
    std::vector<HttpHeader> headers;  // of the final answer, in arrival order
    std::optional<std::uint64_t> content_length;  // when the server announced one
    std::string effective_url;                   // after redirects

    bool success() const { return status >= 200 && status <= 299; }
    // The last header of that name (compared without regard to ASCII case).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse : HttpHead {
    std::string body;
    // Set by HttpClient::exchange when the head arrived but the body could not
    // be read to its end (time-out, connection lost, too large); `body` then
    // holds what arrived. Always empty in answers of HttpClient::fetch.
    std::optional<std::string> body_error;
    // With body_error: the body passed the request's max_body_bytes.
    bool body_too_large = false;
};

// Receives a streamed answer. `on_head` runs once before the first body
// bytes; `on_data` receives the body piece by piece. Either may throw to
// abort the exchange: the exception reaches the caller of stream() unchanged.
struct HttpStreamHandler {
    std::function<void(const HttpHead&)> on_head;
    std::function<void(std::string_view)> on_data;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole answer. Any failure, a body cut
    // short included, throws TransportError (BodyTooLarge for a body past the
    // limit).
    HttpResponse fetch(const HttpRequest& request);

    // Like fetch, but once the head has arrived a failure while reading the
    // body is returned in `body_error` instead of thrown. Throws
    // TransportError only when no whole answer head was received.
    HttpResponse exchange(const HttpRequest& request);

    // Streams the body to `handler`; answers the head. Throws TransportError
    // for a failed exchange (BodyTooLarge once the body passes the limit; the
    // handler never receives more than the limit), or whatever the handler
    // threw.
    HttpHead stream(const HttpRequest& request, const HttpStreamHandler& handler);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// "503 Service Unavailable": the code, a space and its standard reason
// phrase; "<unknown status code>" in place of the phrase for a code without
// one.
std::string status_display(int status);

// Whether `value` may be sent as a header value (no control character other
// than horizontal tab, no DEL).
bool header_value_allowed(std::string_view value);

}  // namespace quillora::common
