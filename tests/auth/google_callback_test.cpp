// The loopback callback server over raw TCP, the request target it reads,
// and base64.

#include "auth/callback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quillora::auth::Base64Alphabet;
using quillora::auth::base64url_encode;
using quillora::auth::CallbackListener;
using quillora::auth::CallbackServerLimits;
using Clock = std::chrono::steady_clock;

const std::string logo_base64 = "iVBORw0KGgo=";

// A listener on a port the system picks.
CallbackListener free_listener() {
    // Binding port 0 lets the kernel pick a free port, and getsockname then reads which one it
    // chose. The backlog of 128 lets many clients connect before the server has accepted them.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 128), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The listener is handed a socket that is already bound and listening, together with its port.
    return CallbackListener(fd, ntohs(address.sin_port));
}

// Returns -1 and closes the socket when the connection is refused, so callers can tell a missing
// listener from a silent one.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The 10 s receive limit bounds each recv in read_all, so a server that neither answers nor
    // closes fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Loops until recv returns 0 (the peer closed) or -1 (an error or the receive timeout). Both end
// the loop, so the caller gets whatever arrived up to that point.
std::string read_all(int fd) {
    std::string answer;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

// Sends the pieces with `gap` between them and answers everything the server
// sent back until it closed.
std::string talk(std::uint16_t port, const std::vector<std::string>& pieces, std::chrono::milliseconds gap = 0ms) {
    const int fd = connect_to(port);
    // The "<refused>" text lets a case compare answers without a separate error path.
    if (fd < 0) return "<refused>";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The gap falls only between pieces, so a single piece goes out at once and a split
        // request reaches the server as separate writes.
        if (i > 0) std::this_thread::sleep_for(gap);
        ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    // Reads until the server closes, so the answer is complete only if the server closes each
    // connection after answering.
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

// Whether a socket of this process still listens on `port`. Asking the port
// itself ("is a connection refused?") would race with other tests of the
// suite, whose listeners may be handed the freed port at once.
bool still_listening(std::uint16_t port) {
    // Each entry name in /proc/self/fd is a decimal descriptor number. Sockets are kept only when
    // SO_ACCEPTCONN is set and getsockname reports an IPv4 address on `port`.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        // SO_ACCEPTCONN is nonzero only for a socket in the listening state, so connected client
        // sockets on the same port are skipped.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port)
            return true;
    }
    return false;
}

// The target goes in verbatim, so cases can send malformed targets such as "@" or ":99999/...".
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The server on its own thread; its result as "code:<code>" or
// "error:<text>".
struct RunningServer {
    // The port is copied out before the listener is moved into the server thread's lambda.
    explicit RunningServer(CallbackServerLimits limits = fast_limits()) {
        auto listener = free_listener();
        port = listener.port();
        // The lambda captures `this` to read `cancel`, so this object must outlive the thread; the
        // destructor order below ensures it.
        result = std::async(std::launch::async, [this, limits, l = std::make_shared<CallbackListener>(std::move(listener))] {
            try {
                // Any exception becomes "error:" plus its text, so every outcome arrives as one
                // string that can be compared with Case::result.
                return "code:" + quillora::auth::google_callback_server(std::move(*l), cancel, logo_base64, limits);
            } catch (const std::exception& e) {
                return "error:" + std::string(e.what());
            }
        });
    }
    // `result` is declared last and so destroyed first; a std::async future blocks there until the
    // server returns. Setting `cancel` first bounds that wait to about one pause.
    ~RunningServer() { cancel = true; }  // a failed test does not wait out the limit
    // Wait 20 s, pause 10 ms, read budget 600 ms. No case reaches the deadline, cancel is seen
    // quickly, and the timing tests measure against the 600 ms budget.
    static CallbackServerLimits fast_limits() { return {20s, 10ms, 600ms}; }
    // wait_for(0s) polls without blocking; ready means the server has returned or thrown.
    bool finished() const { return result.wait_for(0s) == std::future_status::ready; }

    std::uint16_t port = 0;
    // Polled by the server thread; setting it ends the wait with "Sign-in cancelled.".
    std::atomic<bool> cancel{false};
    std::future<std::string> result;
};

// Returns the body after the first blank line, or "" when the headers never ended. For example,
// "H\r\n\r\nabc" gives end 1 and the body "abc".
std::string page_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// 24 + 19 + 19 + 2 bytes, which is the 64 that CallbackPage checks for not_found_answer.
const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// For each case a fresh server gets the pieces 30 ms apart. The test then checks the kind of
// answer and the returned result, or, for an empty result, that the server is still waiting.
TEST(CallbackServer, AnswersAndOutcomes) {
    // `nothing` means the connection was closed with no bytes at all.
    enum Answer { signed_in, unfinished, not_found_404, nothing };
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Answer answer;
        std::string result;  // "" while the server must still be waiting
    };
    // "GET /auth/callback?code=" is 24 bytes and CR LF is 2, so a code of limit − 26 bytes puts
    // the line end exactly at the limit (8166 + 26 = 8192). One more byte pushes it past.
    const std::string long_code(quillora::auth::callback_request_limit - 26, 'x');
    // "code wins over error" takes a code even when error is present. Unfinished outcomes still
    // answer 200 with the not-finished page. The "within 8192" case sends 24 + 8976 = 9000 bytes
    // and no CR LF.
    const Case cases[] = {
        {"code", {get("/auth/callback?code=abc")}, signed_in, "code:abc"},
        {"code wins over error", {get("/auth/callback?error=denied&code=c1")}, signed_in, "code:c1"},
        {"description before error", {get("/auth/callback?error=access_denied&error_description=Denied+by+you")},
         unfinished, "error:Google sign-in failed: Denied by you"},
        {"error alone", {get("/auth/callback?error=access_denied")}, unfinished,
         "error:Google sign-in failed: access_denied"},
        {"decoded", {get("/auth/callback?code=a+b%21")}, signed_in, "code:a b!"},
        {"first of two", {get("/auth/callback?code=one&code=two")}, signed_in, "code:one"},
        {"names are exact", {get("/auth/callback?Code=x&CODE=y")}, unfinished,
         "error:" + std::string(quillora::auth::sign_in_without_code)},
        {"empty code", {get("/auth/callback?code=")}, signed_in, "code:"},
        {"no query", {get("/auth/callback")}, unfinished, "error:" + std::string(quillora::auth::sign_in_without_code)},
        {"dot segments", {get("/auth/x/../callback?code=dots")}, signed_in, "code:dots"},
        {"icon", {get("/favicon.ico")}, not_found_404, ""},
        {"trailing slash", {get("/auth/callback/?code=x")}, not_found_404, ""},
        {"case of the path", {get("/AUTH/callback?code=x")}, not_found_404, ""},
        {"escaped slash", {get("/auth%2Fcallback?code=x")}, not_found_404, ""},
        {"POST", {"POST /auth/callback?code=p HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, signed_in, "code:p"},
        {"in pieces", {"GET /auth/cal", "lback?code=pp HT", "TP/1.1\r\n\r\n"}, signed_in, "code:pp"},
        // A request line must end in CR LF within 8,192 bytes to be looked at.
        {"no line end within 8192", {"GET /auth/callback?code=" + std::string(9000 - 24, 'x')}, not_found_404, ""},
        {"line end at 8192", {"GET /auth/callback?code=" + long_code + "\r\n"}, signed_in, "code:" + long_code},
        {"line end past 8192", {"GET /auth/callback?code=" + long_code + "x\r\n"}, not_found_404, ""},
        {"bare LF", {"GET /auth/callback?code=lf HTTP/1.1\nHost: 127.0.0.1\n\n"}, not_found_404, ""},
        {"one token", {"GET\r\n\r\n"}, not_found_404, ""},
        {"empty line first", {"\r\nGET /auth/callback?code=x HTTP/1.1\r\n\r\n"}, not_found_404, ""},
        {"not an address", {get("@")}, nothing, ""},
        {"port out of range", {get(":99999/auth/callback?code=x")}, nothing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, since most cases end the one they use.
        RunningServer server;
        const std::string answer = talk(server.port, c.pieces, 30ms);
        switch (c.answer) {
        case signed_in:
        case unfinished: {
            // rfind with position 0 is a prefix test: the answer must start with exactly this
            // status line and this header order.
            ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u);
            const std::string page = page_of(answer);
            // Content-Length must equal the real byte count of the body, followed directly by
            // Connection: close and the blank line.
            EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n"),
                      std::string::npos);
            EXPECT_NE(page.find(c.answer == signed_in ? "<h1>You're signed in</h1>" : "<h1>Sign-in didn't finish</h1>"),
                      std::string::npos);
            break;
        }
        case not_found_404:
            EXPECT_EQ(answer, not_found);
            break;
        case nothing:
            EXPECT_EQ(answer, "");
            break;
        }
        // The server must not have finished, and a later valid callback on the same port must
        // still succeed. Together these show the bad request neither ended the server nor closed
        // its listener.
        if (c.result.empty()) {
            EXPECT_FALSE(server.finished());
            // substr(0, 15) is exactly "HTTP/1.1 200 OK".
            EXPECT_EQ(talk(server.port, {get("/auth/callback?code=next")}).substr(0, 15), "HTTP/1.1 200 OK");
            EXPECT_EQ(server.result.get(), "code:next");
        } else {
            // get() blocks until the server thread returns.
            EXPECT_EQ(server.result.get(), c.result);
        }
    }
}

TEST(CallbackServer, ReadBudgetCoversTheWholeConnection) {
    // Silent: the 404 comes after the budget, and the wait goes on.
    {
        RunningServer server;
        const auto start = Clock::now();
        // With no pieces, talk connects and sends nothing. The 404 arrives only once the 600 ms
        // budget runs out, with 3 s allowed for a loaded machine.
        EXPECT_EQ(talk(server.port, {}), not_found);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 600ms);
        EXPECT_LT(took, 3s);
        // A silent connection yields no result, so the server keeps waiting and only cancel ends
        // it.
        EXPECT_FALSE(server.finished());
        server.cancel = true;
        EXPECT_EQ(server.result.get(), "error:Sign-in cancelled.");
    }
    // A byte every tenth of the budget is cut off at the budget, not after a
    // whole budget for each byte.
    {
        RunningServer server;
        const std::string request = get("/auth/callback?code=slow");
        std::vector<std::string> drip;
        // At 60 ms per byte, the 600 ms budget admits about ten bytes.
        for (char c : request) drip.emplace_back(1, c);
        const auto start = Clock::now();
        const int fd = connect_to(server.port);
        ASSERT_GE(fd, 0);
        // The sender runs on its own thread so that read_all can see the server's answer and close
        // while the drip is still going.
        std::thread sender([&] {
            for (const auto& byte : drip) {
                if (::send(fd, byte.data(), 1, MSG_NOSIGNAL) != 1) return;
                std::this_thread::sleep_for(60ms);
            }
        });
        const std::string answer = read_all(fd);
        const auto took = Clock::now() - start;
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        ::close(fd);
        EXPECT_EQ(answer, not_found);  // only "GET /auth/" arrived in time
        // The full 58-byte request at 60 ms per byte would take about 3.5 s, so under 2 s shows
        // one budget for the whole connection.
        EXPECT_LT(took, 2s);
        EXPECT_FALSE(server.finished());
        server.cancel = true;
        EXPECT_EQ(server.result.get(), "error:Sign-in cancelled.");
    }
}

TEST(CallbackServer, IdleAndSlowConnectionsNeverHoldUpTheCallback) {
    // Each connection's budget outlasts the whole wait: read one after
    // another, the first idle one alone would use the wait up.
    RunningServer server({5s, 10ms, 30s});
    std::vector<int> waiting;
    for (int i = 0; i < 200; ++i) {
        waiting.push_back(connect_to(server.port));
        ASSERT_GE(waiting.back(), 0);
        // 27 bytes with no CR LF, sent on connections 0, 50, 100 and 150. A line that never ends
        // cannot count as the callback.
        if (i % 50 == 0) ::send(waiting.back(), "GET /auth/callback?code=SEC", 27, MSG_NOSIGNAL);
    }
    EXPECT_EQ(talk(server.port, {get("/auth/callback?code=real")}).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(server.result.get(), "code:real");
    // Closed only after the result, so every connection stays open for the whole wait.
    for (int fd : waiting) ::close(fd);
}

TEST(CallbackServer, OldestConnectionIsDroppedPastTheCap) {
    // The fourth limit caps the open connections at 4, so the fifth connect pushes out the oldest.
    RunningServer server({20s, 10ms, 20s, 4});
    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(connect_to(server.port));
        ASSERT_GE(waiting.back(), 0);
    }
    // The first was closed without an answer; the other four are still read.
    pollfd first{waiting[0], POLLIN, 0};
    // Waits up to 5 s for the first socket to become readable. recv returning 0 then means an
    // orderly close with no bytes sent.
    ASSERT_EQ(::poll(&first, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(waiting[0], &byte, 1, 0), 0);
    for (std::size_t i = 1; i < waiting.size(); ++i) {
        pollfd open{waiting[i], POLLIN, 0};
        // poll with a timeout of 0 returning 0 means nothing to read and no close, so the server
        // still holds the connection.
        EXPECT_EQ(::poll(&open, 1, 0), 0) << i;
    }
    EXPECT_EQ(talk(server.port, {get("/auth/callback?code=last")}).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(server.result.get(), "code:last");
    for (int fd : waiting) ::close(fd);
}

TEST(CallbackServer, RequestLineWithoutItsEndIsNeverTheCallback) {
    RunningServer server;
    // The client closes its side in the middle of the line.
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    ::send(fd, "GET /auth/callback?code=SECRET", 30, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // After the write side is shut down, 30 bytes with no CR LF get the 404. The same code sent as
    // a whole request then signs in.
    EXPECT_EQ(read_all(fd), not_found);
    ::close(fd);
    EXPECT_FALSE(server.finished());
    EXPECT_EQ(talk(server.port, {get("/auth/callback?code=SECRET")}).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(server.result.get(), "code:SECRET");
}

TEST(CallbackServer, EndsOnceAndFreesThePort) {
    // A client gone before the answer still completes the sign-in, without
    // a SIGPIPE ending the process.
    RunningServer server;
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    const std::string request = get("/auth/callback?code=gone");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A zero linger timeout makes close send a reset instead of a normal close, so the server's
    // write of the answer meets a reset connection.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    EXPECT_EQ(server.result.get(), "code:gone");
    // A second request, such as a reload, finds the listener closed.
    EXPECT_FALSE(still_listening(server.port));
}

TEST(CallbackServer, CancelAndDeadline) {
    // Cancel wins when the deadline has passed as well.
    {
        // Cancel is already set and the wait is 0 ms, so both conditions hold at the first check,
        // and the message must be the cancel one.
        std::atomic<bool> cancel{true};
        auto listener = free_listener();
        const auto port = listener.port();
        EXPECT_TRUE(still_listening(port));
        // The inner catch checks the text and rethrows, so EXPECT_THROW verifies both the type and
        // the message.
        EXPECT_THROW(
            try {
                quillora::auth::google_callback_server(std::move(listener), cancel, logo_base64, {0ms, 10ms, 600ms});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Sign-in cancelled.");
                throw;
            },
            std::runtime_error);
        // The listener was moved into the server, and it is closed even though the server exited
        // by throwing.
        EXPECT_FALSE(still_listening(port));
    }
    // The deadline alone.
    {
        RunningServer server({300ms, 10ms, 600ms});
        const auto start = Clock::now();
        EXPECT_EQ(server.result.get(), "error:Sign-in timed out. Try again.");
        // The deadline result must not arrive before the 300 ms wait has passed.
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_FALSE(still_listening(server.port));
    }
    // Cancel while waiting is seen within one pause.
    {
        RunningServer server({20s, 100ms, 600ms});
        // The 150 ms sleep lets the server get into its waiting loop before the cancel is set.
        std::this_thread::sleep_for(150ms);
        const auto start = Clock::now();
        server.cancel = true;
        EXPECT_EQ(server.result.get(), "error:Sign-in cancelled.");
        EXPECT_LT(Clock::now() - start, 1s);  // about one pause, with room for a loaded machine
    }
}

TEST(CallbackPage, BytesOfBothAnswers) {
    EXPECT_EQ(quillora::auth::not_found_answer.size(), 64u);
    // callback_page takes the success flag and the base64 image, which it places in a data: URL on
    // the page.
    const std::string page = quillora::auth::callback_page(true, "TE9HTw==");
    EXPECT_EQ(page.rfind("<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillora</title>", 0), 0u);
    EXPECT_NE(page.find("<div class=\"card\"><img class=\"mark\" alt=\"\" src=\"data:image/png;base64,TE9HTw==\">"
                        "<h1>You're signed in</h1><p>Go back to Quillora. You can close this tab.</p></div>"),
              std::string::npos);
    EXPECT_NE(quillora::auth::callback_page(false, "").find(
                  "<h1>Sign-in didn't finish</h1><p>Go back to Quillora and try again.</p>"),
              std::string::npos);
}

TEST(Base64, LengthsAndKnownValues) {
    // 32 bytes make 11 groups: 44 characters with one '=' because the last group holds two bytes,
    // and 43 when the url-safe form drops the padding. The bytes 0xfb 0xfb 0xfb split into the
    // 6-bit values 62, 63, 47, 59, giving "+/v7" in the standard alphabet and "-_v7" in the
    // url-safe one.
    const std::string bytes32(32, '\xfb');
    EXPECT_EQ(base64url_encode(bytes32, Base64Alphabet::url_safe).size(), 43u);
    const auto standard = base64url_encode(bytes32, Base64Alphabet::standard);
    EXPECT_EQ(standard.size(), 44u);
    EXPECT_EQ(standard.back(), '=');
    EXPECT_EQ(standard.substr(0, 4), "+/v7");
    EXPECT_EQ(base64url_encode(bytes32, Base64Alphabet::url_safe).substr(0, 4), "-_v7");
    // 20925 bytes make 6975 full groups, times 4 gives 27900 characters with no padding.
    EXPECT_EQ(base64url_encode(std::string(20925, 'q'), Base64Alphabet::standard).size(), 27900u);
    // RFC 4648's test vectors.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (auto [in, out] : vectors) {
        EXPECT_EQ(base64url_encode(in, Base64Alphabet::standard), out);
        // For these inputs the url-safe output is the standard output with the trailing '='
        // removed, since none of them encodes to '+' or '/'.
        std::string unfilled = out;
        unfilled.erase(unfilled.find_last_not_of('=') + 1);
        EXPECT_EQ(base64url_encode(in, Base64Alphabet::url_safe), unfilled);
    }
}

TEST(RequestTarget, FirstLineSecondToken) {
    // The target is the second white-space-separated token of the first line, and "/" when that
    // token is missing. An empty first line also gives "/".
    const std::pair<std::string, std::string> cases[] = {
        {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "/x"},
        {"GET /x\nHost: h", "/x"},
        {"  GET \t /y  ", "/y"},
        {"GET\xc2\xa0/nbsp HTTP/1.1", "/nbsp"},          // U+00A0 is white space
        {"GET\xe3\x80\x80/ideo HTTP/1.1", "/ideo"},      // so is U+3000
        {"GET /a\xff HTTP/1.1", "/a\xef\xbf\xbd"},       // invalid UTF-8 becomes U+FFFD
        {"GET", "/"},
        {"", "/"},
        {"\r\nGET /x HTTP/1.1", "/"},
    };
    // Streaming the request into the failure message shows which input failed.
    for (const auto& [request, target] : cases) EXPECT_EQ(quillora::auth::request_target(request), target) << request;
}

}  // namespace
