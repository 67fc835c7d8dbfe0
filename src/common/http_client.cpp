/*
 * Runs HTTP exchanges through libcurl, each on a fresh easy handle that reuses DNS answers, TLS
 * sessions and connections through the client's locked share handle. run() checks the request,
 * sets the options and performs it. Its header, write and progress callbacks fill one Transfer:
 * the final answer's head is assembled line by line and handed on once, before the first body
 * byte, and each body chunk is size-checked before reaching a handler. collect() gathers the body
 * for fetch and exchange, which differ only in whether a body failure after a complete head throws
 * or is reported; stream hands pieces to the caller.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace quillora::common {

namespace {

// Case-insensitive ASCII comparison for header names; different lengths never match. Casting to
// unsigned char keeps tolower defined for bytes above 0x7f.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Searches from the back, so a repeated header yields its last value: two Content-Type lines give
// the second. Names match case-insensitively.
std::optional<std::string> last_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (iequals(it->name, name)) return it->value;
    }
    return std::nullopt;
}

// Rejects empty names and any byte that is a control, space, DEL, non-ASCII or an HTTP separator,
// so a name cannot carry a colon or line break into the header list.
bool header_name_allowed(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // token characters only
        if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                           std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::once_flag global_init_once;

// call_once makes the global setup happen once per process, however many clients are constructed
// and from however many threads.
void global_init() {
    std::call_once(global_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The proxy exclusions: what the environment lists, plus loopback, which must
// never go through a proxy.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.0/8,::1";
    // The lowercase variable wins when both are set; an empty value counts as unset.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            std::string env = v;
            if (env == "*") return env;
            return env + "," + list;
        }
    }
    return list;
}

// These deleters let unique_ptr release curl objects on every exit, including when a
// TransportError is thrown halfway through building a request.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State of one running exchange, reached from curl's callbacks.
struct Transfer {
    // Filled from the pending fields by finish_head, once, and read by the callers after the
    // transfer.
    HttpHead head;
    bool head_done = false;       // the final answer's head has been handed on
    bool in_headers = false;      // between a status line and its blank line
    // The head of the answer being read now; reset at each status line, so only the last answer's
    // fields survive redirects and interim 1xx answers.
    std::vector<HttpHeader> pending_headers;
    int pending_status = 0;
    // Both pointers borrow from run's caller and are used only while curl_easy_perform runs.
    const HttpStreamHandler* handler = nullptr;
    const std::function<bool()>* abort_when = nullptr;
    // An exception from a handler or from abort_when, kept here so that it does not unwind through
    // curl's C frames; rethrown after perform returns.
    std::exception_ptr handler_error;
    bool aborted = false;
    std::uint64_t max_body = default_body_limit;
    std::uint64_t received = 0;  // body bytes taken
    bool too_large = false;      // the body passed max_body
    // Set only during run, so that finish_head can query curl.
    CURL* easy = nullptr;
};

// Hands on the head exactly once: on the first body byte, or from run after perform. curl's own
// content length is preferred; when curl reports none, the last Content-Length header is parsed
// instead.
void finish_head(Transfer& t) {
    if (t.head_done) return;
    t.head_done = true;
    t.head.status = t.pending_status;
    t.head.headers = std::move(t.pending_headers);
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        t.head.content_length = static_cast<std::uint64_t>(length);
    } else if (auto v = last_header(t.head.headers, "Content-Length")) {
        try {
            t.head.content_length = std::stoull(*v);
        } catch (...) {
            // A Content-Length that is no number leaves the length unknown.
        }
    }
    // The effective URL is the address after any redirects curl followed.
    char* url = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
        t.head.effective_url = url;
    }
    // When reached from write_callback, an exception from on_head is caught and stored there; when
    // reached from run, it propagates to run's caller.
    if (t.handler != nullptr && t.handler->on_head) t.handler->on_head(t.head);
}

// curl delivers each head line, CRLF included, for every answer in turn (interim 1xx, redirects,
// the final one); only the current answer's fields are kept in pending_headers. Each branch
// returns n, because any other count makes curl fail the transfer.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer begins (an interim 1xx, a redirect, or the final one).
        t.in_headers = true;
        t.pending_headers.clear();
        // The status is read from curl rather than parsed out of the line.
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.pending_status = static_cast<int>(code);
        return n;
    }
    // The blank line closes a head; any later line arrives with in_headers false and is dropped as
    // a trailer.
    if (line.empty()) {
        t.in_headers = false;
        return n;
    }
    if (!t.in_headers) return n;  // trailers
    const auto colon = line.find(':');
    // A line without a colon carries no field and is skipped.
    if (colon == std::string_view::npos) return n;
    // Whitespace around the value is trimmed and the name is kept as sent: "X-Id:  42 " becomes
    // {"X-Id", "42"}.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.pending_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

// Whether taking `n` more body bytes would pass the limit, or the head already
// announced a longer body.
bool body_too_large(const Transfer& t, size_t n) {
    // An announced Content-Length over the limit fails at the first body byte, before any data is
    // passed on. The second test subtracts instead of adding, so received + n cannot overflow;
    // received never exceeds max_body, because a chunk that would pass it is refused. With max
    // 1000, received 900 and n 200: 200 > 100, too large.
    if (t.head.content_length && *t.head.content_length > t.max_body) return true;
    return n > t.max_body - t.received;
}

// Every body chunk passes the size check before it is counted or handed on, so a refused chunk
// reaches no handler. CURL_WRITEFUNC_ERROR makes curl stop with CURLE_WRITE_ERROR, and too_large
// or handler_error records which cause it was.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        finish_head(t);
        if (body_too_large(t, n)) {
            t.too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        t.received += n;
        if (t.handler != nullptr && t.handler->on_data && n > 0) t.handler->on_data(std::string_view(data, n));
    } catch (...) {
        t.handler_error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// curl calls this periodically during the transfer, also while waiting for data, so abort_when can
// end an exchange that has stalled. A nonzero return stops curl with CURLE_ABORTED_BY_CALLBACK;
// aborted records that the predicate caused it, not an error.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    // An empty std::function counts as no predicate.
    if (t.abort_when != nullptr && *t.abort_when) {
        try {
            if ((*t.abort_when)()) {
                t.aborted = true;
                return 1;
            }
        } catch (...) {
            t.handler_error = std::current_exception();
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Owns the share handle through which all requests of one client reuse DNS answers, TLS sessions
// and open connections. curl locks each kind of shared data separately, so there is one mutex per
// curl_lock_data value; the access mode is ignored and every lock is exclusive.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<size_t>(data)).unlock();
    }
};

// Shared sits behind a unique_ptr, so its address, registered with curl as lock user data, does
// not depend on where the client object lives.
HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
    global_init();
    shared_->share = curl_share_init();
    if (shared_->share == nullptr) throw TransportError("could not create the HTTP connection pool");
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    // Cookies are not among the shared data.
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HttpClient::~HttpClient() {
    if (shared_ && shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

namespace {

// Whether collect throws when the body fails after a complete head, or returns that head with
// body_error set.
enum class BodyFailure { throw_error, report };

// What run leaves behind: the Transfer state, curl's result code and a readable error text. The
// object is caller-owned, so the head survives a failed transfer.
struct Outcome {
    Transfer transfer;
    CURLcode code = CURLE_OK;
    std::string error_text;
};

// Rejects a request before any network use: an unknown method, an empty address, a header name
// that is not a token, or a header or multipart value with a control character other than tab,
// which could split the request.
void check_request(const HttpRequest& r) {
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(std::begin(methods), std::end(methods), r.method) == std::end(methods)) {
        throw TransportError("unsupported HTTP method");
    }
    if (r.url.empty()) throw TransportError("empty request address");
    for (const auto& h : r.headers) {
        if (!header_name_allowed(h.name)) throw TransportError("invalid HTTP header name");
        // The value is never echoed: it may be a secret.
        if (!header_value_allowed(h.value)) {
            throw TransportError("invalid value for HTTP header `" + h.name + "`");
        }
    }
    for (const auto& p : r.multipart) {
        if (!header_value_allowed(p.name) || (p.filename && !header_value_allowed(*p.filename)) ||
            (p.content_type && !header_value_allowed(*p.content_type))) {
            throw TransportError("invalid multipart field");
        }
    }
    // Only one of raw bytes or form parts can become the request body.
    if (!r.multipart.empty() && !r.body.empty()) throw TransportError("a request has either a body or a form");
}

// Configures one easy handle from the request and performs it on the calling thread. Failures
// reported by curl end up in out, not thrown; an invalid request or a failed setup throws
// TransportError.
void run(CURLSH* share, const HttpRequest& r, const HttpStreamHandler* handler, Outcome& out) {
    check_request(r);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw TransportError("could not start an HTTP request");
    CURL* e = easy.get();
    Transfer& t = out.transfer;
    t.easy = e;
    t.handler = handler;
    // Points into r, which outlives the transfer.
    t.abort_when = r.abort_when ? &r.abort_when : nullptr;
    t.max_body = r.max_body_bytes;

    // On failure curl fills this with a specific message; when it stays empty, the generic text
    // for the code is used.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // NOSIGNAL keeps curl from using signals for its timeouts, which is needed when requests run
    // on several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // TLS below 1.2 is refused, and both the certificate and the host name are verified.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Proxies come from curl's usual environment variables; only the exclusions are set here.
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    // With max_redirects zero, redirects are not followed and the 3xx answer itself is returned.
    if (r.max_redirects > 0) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, r.redirects_https_only ? "https" : "http,https");
    }
    // A timeout under one millisecond is raised to 1, because 0 would mean no timeout to curl.
    if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.timeout->count())));
    // The transfer fails when its speed stays below low_speed_bytes per second for low_speed_time,
    // whose count curl takes as seconds.
    if (r.low_speed_time.count() > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.low_speed_bytes));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed_time.count()));
    }

    std::unique_ptr<curl_slist, SlistDeleter> list;
    // curl_slist_append answers the list's first node (a new node when the list was empty), or
    // null with the list left intact. Releasing before reset keeps unique_ptr from freeing that
    // same first node.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) throw TransportError("could not build the request headers");
        list.release();
        list.reset(next);
    };
    bool has_expect = false;
    for (const auto& h : r.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        if (iequals(h.name, "Expect")) has_expect = true;
    }
    // An Expect header set by the caller is left alone.
    if (!has_expect) add("Expect:");  // no 100-continue round trip

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // HEAD asks curl for no body; the request's body and form are ignored.
    if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!r.multipart.empty()) {
        // The form must stay alive until perform returns, which mime's scope ensures.
        mime.reset(curl_mime_init(e));
        for (const auto& p : r.multipart) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            curl_mime_data(part, p.data.data(), p.data.size());
            if (p.filename) curl_mime_filename(part, p.filename->c_str());
            if (p.content_type) curl_mime_type(part, p.content_type->c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // Never null here: either the caller's Expect header or "Expect:" has been added.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Progress reporting must be switched on for the abort callback to run.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &progress_callback);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // Blocks until the exchange ends; the callbacks run on this thread meanwhile.
    out.code = curl_easy_perform(e);
    // A connection that ends inside the head brought no answer (libcurl calls
    // that a success): an empty 2xx made of it would confirm what never was.
    const bool head_cut = out.code == CURLE_OK && !t.head_done && (t.in_headers || t.pending_status == 0);
    // head_cut covers two cases: a status line arrived but its blank line did not, or no status
    // line arrived at all.
    if (head_cut) {
        out.code = CURLE_RECV_ERROR;
    } else if (out.code == CURLE_OK) {
        finish_head(t);  // an answer without body bytes
    } else if (!t.head_done && !t.in_headers && t.pending_status > 0 && out.code != CURLE_WRITE_ERROR &&
               out.code != CURLE_ABORTED_BY_CALLBACK) {
        // The head arrived complete but the body failed before its first byte.
        finish_head(t);
    }
    // Order of precedence for the text: a cut head, then an abort by abort_when, then curl's
    // buffer, then the code's generic text.
    if (out.code != CURLE_OK) {
        out.error_text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(out.code));
        if (t.aborted) out.error_text = "request aborted";
        if (head_cut) out.error_text = "the connection ended inside the answer's head";
    }
    // easy's deleter is about to free the handle, and the Transfer outlives run inside out, so it
    // must not keep pointing at the handle.
    t.easy = nullptr;
}

// Builds a whole response by appending every body piece. A handler error is rethrown first, since
// it is the real cause of a write error. With report, a failure after the head still returns the
// status and headers, with body_error saying why the body is incomplete.
HttpResponse collect(CURLSH* share, const HttpRequest& r, BodyFailure on_body_failure) {
    HttpResponse response;
    HttpStreamHandler handler;
    handler.on_data = [&](std::string_view piece) { response.body.append(piece); };
    Outcome out;
    run(share, r, &handler, out);
    if (out.transfer.handler_error) std::rethrow_exception(out.transfer.handler_error);
    if (out.code != CURLE_OK) {
        if (on_body_failure == BodyFailure::report && out.transfer.head_done) {
            // Copies only the HttpHead part, keeping the partial body collected so far.
            static_cast<HttpHead&>(response) = out.transfer.head;
            if (out.transfer.too_large) {
                response.body_error = BodyTooLarge(r.max_body_bytes).what();
                response.body_too_large = true;
            } else {
                response.body_error = out.error_text;
            }
            return response;
        }
        // Without a complete head, or with throw_error, the size limit becomes BodyTooLarge and
        // any other failure a TransportError.
        if (out.transfer.too_large) throw BodyTooLarge(r.max_body_bytes);
        throw TransportError(out.error_text);
    }
    static_cast<HttpHead&>(response) = out.transfer.head;
    return response;
}

}  // namespace

// Any failure throws, including a body cut off after the head.
HttpResponse HttpClient::fetch(const HttpRequest& request) {
    return collect(shared_->share, request, BodyFailure::throw_error);
}

HttpResponse HttpClient::exchange(const HttpRequest& request) {
    return collect(shared_->share, request, BodyFailure::report);
}

// The body goes only to the caller's handler and is not kept. The head is returned only after a
// successful transfer, so on failure only on_head has seen it.
HttpHead HttpClient::stream(const HttpRequest& request, const HttpStreamHandler& handler) {
    Outcome out;
    run(shared_->share, request, &handler, out);
    if (out.transfer.handler_error) std::rethrow_exception(out.transfer.handler_error);
    if (out.transfer.too_large) throw BodyTooLarge(request.max_body_bytes);
    if (out.code != CURLE_OK) throw TransportError(out.error_text);
    return out.transfer.head;
}

std::optional<std::string> HttpRequest::find_header(std::string_view name) const {
    return last_header(headers, name);
}

// Names match case-insensitively; the last occurrence wins.
std::optional<std::string> HttpHead::header(std::string_view name) const {
    return last_header(headers, name);
}

// The base the other builders start from: only method and url are set, and the rest keeps
// HttpRequest's defaults.
HttpRequest http_get(std::string url) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

HttpRequest http_head(std::string url) {
    HttpRequest r = http_get(std::move(url));
    r.method = "HEAD";
    return r;
}

HttpRequest http_post(std::string url) {
    HttpRequest r = http_get(std::move(url));
    r.method = "POST";
    return r;
}

HttpRequest http_put(std::string url) {
    HttpRequest r = http_get(std::move(url));
    r.method = "PUT";
    return r;
}

// Allows tab and every byte from 0x20 upward except DEL, so CR, LF and NUL cannot end a header
// early; bytes above 0x7f pass.
bool header_value_allowed(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// The number with its standard reason phrase: 404 gives "404 Not Found", and 299 gives "299
// <unknown status code>".
std::string status_display(int status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 103: phrase = "Early Hints"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

}  // namespace quillora::common
