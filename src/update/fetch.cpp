/*
 * Implements the updater's GET over libcurl with one easy handle per hop. get checks each address
 * with address_allowed, runs the transfer with on_header_line and on_body writing into a shared
 * Hop, and follows redirects itself until a final answer or a failure. The callbacks record the
 * head, hand it and the body pieces to the caller's functions, and enforce the body limit. They
 * also park any exception in the Hop, so get can rethrow it once curl_easy_perform returns.
 */
#include "update/fetch.h"

#include <curl/curl.h>

#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

namespace quillora::update {
namespace {

using common::TransportError;

// Runs libcurl's global set-up at most once per process; if it throws, std::call_once leaves the
// flag unset, so the next client tries again.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw TransportError("the HTTP library could not be initialised");
    });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

struct Url {
    std::string scheme;
    std::string host;
};

// Splits an address with libcurl's URL parser; an address it rejects, or one lacking a scheme or
// host, gives nullopt.
std::optional<Url> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    std::string s(text);
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
    CurlString scheme, host;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK) return std::nullopt;
    return Url{scheme.p, host.p};
}

// Both the bracketed and the bare form of ::1 are accepted, so the check does not depend on how
// the host text is written.
bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Only plain decimal digits count after trimming: " 42\r\n" gives 42, while "-1", "+5", "4 2" and
// a value past 2^64-1 (from_chars reports it out of range) give nullopt.
std::optional<std::uint64_t> read_length(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// State of one hop of the exchange, shared with libcurl's callbacks.
struct Hop {
    CURL* curl = nullptr;
    // These point at get's own function objects, which outlive the transfer; an empty function is
    // skipped rather than called.
    const std::function<void(const FetchHead&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    std::uint64_t max_body = 0;
    std::uint64_t received = 0;  // body bytes handed on
    // Taken from the current head's Content-Length and cleared at each status line, so a 1xx
    // head's value does not carry into the final head.
    std::optional<std::uint64_t> content_length;
    bool has_location = false;
    FetchHead head;
    // Set once the final head ends; a transfer that completes without it is treated as no answer
    // at all.
    bool head_done = false;
    bool redirect = false;
    std::exception_ptr error;  // thrown by a callback; aborts the transfer
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this for every head line, including the status line and the closing blank line.
// Answering anything but the line's length aborts the transfer, which is how an exception caught
// here stops it.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            // A new answer head (after an interim 1xx answer, too).
            hop->content_length.reset();
            hop->has_location = false;
            return line.size();
        }
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &code);
            // Interim 1xx heads are skipped; the real status arrives in a later head.
            if (code >= 100 && code < 200) return line.size();
            hop->head.status = static_cast<int>(code);
            hop->head.content_length = hop->content_length;
            hop->head_done = true;
            // libcurl resolves the address only once the transfer is done.
            if (is_redirect(hop->head.status) && hop->has_location) {
                hop->redirect = true;
            } else {
                if (*hop->on_head) (*hop->on_head)(hop->head);
                // The announced length is checked only after on_head has seen the head, so the
                // caller learns the status even when the body is refused. For example, with
                // max_body 1,048,576, a Content-Length of 2,000,000 throws BodyTooLarge.
                if (hop->head.content_length && *hop->head.content_length > hop->max_body)
                    throw common::BodyTooLarge(hop->max_body);
            }
            return line.size();
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto name = line.substr(0, colon);
            if (iequals(name, "content-length")) hop->content_length = read_length(line.substr(colon + 1));
            if (iequals(name, "location")) hop->has_location = true;
        }
        return line.size();
    } catch (...) {
        hop->error = std::current_exception();
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::size_t n = size * count;
    if (hop->redirect) return n;  // the body of a redirect is not the answer
    try {
        // Compared as a remaining budget so the sum cannot wrap: received never exceeds max_body,
        // so max_body - received is exact. With a limit of 10, 8 bytes received and a 3-byte
        // piece, 3 > 2 throws.
        if (n > hop->max_body - hop->received) throw common::BodyTooLarge(hop->max_body);
        hop->received += n;
        if (*hop->on_data) (*hop->on_data)(std::string_view(data, n));
        return n;
    } catch (...) {
        hop->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

}  // namespace

bool address_allowed(std::string_view url, bool allow_http_loopback) {
    auto u = parse_url(url);
    // A missing host is refused even for https, and any scheme other than https, or http to a
    // loopback host, is refused.
    if (!u || u->host.empty()) return false;
    if (u->scheme == "https") return true;
    return allow_http_loopback && u->scheme == "http" && is_loopback_host(u->host);
}

std::string status_display(int status) {
    static const std::pair<int, const char*> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // Linear search over the table; a code not in it, such as 299, gives "299 <unknown status
    // code>".
    for (auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status) + " <unknown status code>";
}

UpdateClient::UpdateClient(FetchOptions options) : options_(std::move(options)) { init_curl(); }

FetchHead UpdateClient::get(const FetchRequest& request, const std::function<void(const FetchHead&)>& on_head,
                            const std::function<void(std::string_view)>& on_data) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + request.timeout;

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& h : request.headers) {
        // Control characters other than tab are refused in names and values, since a CR or LF
        // would end the header line and start another.
        for (char c : h.name + h.value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                throw TransportError("a request header holds a control character");
        std::string line = h.name + ": " + h.value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw TransportError("out of memory");
        // curl_slist_append answers the same head for a non-empty list, so the old pointer is
        // released rather than freed before the new one is taken. On failure the list is still
        // owned and freed by the unique_ptr.
        headers.release();
        headers.reset(next);
    }

    std::string url = request.url;
    // Each turn is one hop: the handle and Hop are rebuilt for every address, while the header
    // list is reused for the next one.
    for (int hops = 0;; ++hops) {
        // Checked before every hop, so a redirect to a refused address fails before any byte is
        // sent to it.
        if (!address_allowed(url, options_.allow_http_loopback))
            throw TransportError("refused to fetch " + url + ": only https addresses are allowed");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // A deadline that has already passed ends the exchange here, since a CURLOPT_TIMEOUT_MS of
        // zero would mean no limit in libcurl.
        if (left.count() <= 0) throw TransportError("operation timed out");

        std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
        if (!curl) throw TransportError("could not create a transfer");
        Hop hop;
        hop.curl = curl.get();
        hop.on_head = &on_head;
        hop.on_data = &on_data;
        hop.max_body = request.max_body_bytes;
        char errbuf[CURL_ERROR_SIZE] = {0};
        const bool plain_http = url.starts_with("http:");
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
        // libcurl never follows redirects itself; get follows them after the address check.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the server's
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        // An explicit proxy wins; otherwise an empty proxy for loopback hosts keeps the proxy
        // environment variables from routing local requests elsewhere.
        if (request.proxy) {
            curl_easy_setopt(c, CURLOPT_PROXY, request.proxy->c_str());
        } else if (auto u = parse_url(url); u && is_loopback_host(u->host)) {
            curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback is always reached directly
        }

        CURLcode rc = curl_easy_perform(c);
        // A callback's error comes first: libcurl reports it only as an aborted write or header,
        // which would hide the real cause.
        if (hop.error) std::rethrow_exception(hop.error);
        if (rc != CURLE_OK) {
            std::string text = curl_easy_strerror(rc);
            if (errbuf[0]) text += std::string(" (") + errbuf + ")";
            throw TransportError(text);
        }
        if (!hop.head_done) throw TransportError("the server sent no answer");
        if (!hop.redirect) return hop.head;
        // hops counts the redirects already followed: with max_redirects 5, a redirect on the
        // sixth request (hops 5) throws.
        if (hops >= options_.max_redirects) throw TransportError("too many redirects");
        char* location = nullptr;
        // libcurl gives the Location already resolved against the current address, so a relative
        // one is absolute before the next check.
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
            throw TransportError("the server redirected to an unreadable address");
        url = location;
    }
}

}  // namespace quillora::update
