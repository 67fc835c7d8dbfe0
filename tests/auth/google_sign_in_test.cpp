// The whole Google sign-in against the fake backend, with a test browser that
// follows the authorize address back to the loopback listener; and the real
// opener with scripts in place of xdg-open.

#include "app/commands/dispatcher.h"
#include "app/commands/google_commands.h"
#include "auth/google_browser.h"
#include "auth/google_sign_in.h"
#include "common/files.h"
#include "common/json.h"
#include "common/url.h"
#include "support/fake_backend/fake_backend.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quillora::auth::Accounts;
using quillora::auth::BackendConfig;
using quillora::auth::GoogleSignInContext;
using quillora::test::FakeBackend;
using quillora::test::FakeUser;
using Clock = std::chrono::steady_clock;

// Runs the whole Google sign-in through sign_in_google against FakeBackend. A TestBrowser records
// the authorize address and, on its own thread, follows redirect_to back to the loopback listener
// with a scripted query, as the backend would after the user chose an account. GoogleSignInTest
// holds the shared pieces (fake backend, HTTP client, temporary auth file, Accounts, runtime,
// sign-in state, browser, options), and each sign_in builds a GoogleSignInContext from them. The
// tests check the PKCE exchange, what success and failure do to the stored session and file, that
// the callback port is free afterwards, fallback across the real port range, the command table
// path with its window calls, and XdgOpener run with shell scripts as the program.
const std::string pkce_route = "POST /auth/v1/token?grant_type=pkce";

// A socket listening on 127.0.0.1:port, or -1 when the port is taken. Like
// most servers it sets SO_REUSEADDR, so a connection of an earlier case still
// in TIME_WAIT does not count as taken.
int hold_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Backlog 1 is enough because nothing connects to a held port. Either failure closes the
    // socket and yields -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds port 0, reads the kernel's choice and closes the socket, so the listener under test can
// bind that port itself.
std::uint16_t free_port() {
    const int fd = hold_port(0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A plain GET to a loopback address "http://127.0.0.1:<port><target>";
// answers the whole answer.
std::string http_get(const std::string& url) {
    std::smatch m;
    if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*))"))) return "<bad url>";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "<refused>";
    }
    // The path and query are sent verbatim, as the browser would request them from the listener.
    const std::string request = "GET " + m[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// The SHA-256 digest is 32 bytes; url-safe base64 without padding makes it 43 characters, the form
// the challenge takes in the authorize address.
std::string s256(const std::string& verifier) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return quillora::auth::base64url_encode(std::string_view(reinterpret_cast<char*>(digest), length),
                                            quillora::auth::Base64Alphabet::url_safe);
}

// Plays the user's browser: records each address it is asked to open, then
// (on a thread of its own, as a browser would) does what the test scripted
// with it.
class TestBrowser : public quillora::auth::UrlOpener {
public:
    // Joins every browser thread, since each lambda captured `this` and would otherwise outlive
    // the object.
    ~TestBrowser() override {
        for (auto& t : threads_) t.join();
    }
    // The address is recorded before fail_with can throw, so a failing opener still shows in
    // opened(). When `then` is empty, open does nothing more, as if the user ignored the tab.
    void open(const std::string& url) override {
        {
            std::lock_guard lock(m_);
            opened_.push_back(url);
        }
        if (fail_with) throw std::runtime_error(*fail_with);
        if (!then) return;
        // Each open starts its own thread running `then`, and the thread appends the answer under
        // the lock.
        threads_.emplace_back([this, url] {
            auto answer = then(url);
            std::lock_guard lock(m_);
            answers_.push_back(std::move(answer));
        });
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(m_);
        return opened_;
    }
    // Joins the threads first, so the list holds the answer of every open so far. Clearing the
    // list keeps the destructor from joining them a second time.
    std::vector<std::string> answers() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::lock_guard lock(m_);
        return answers_;
    }

    // What the browser does with the authorize address; answers what the
    // listener sent back.
    std::function<std::string(const std::string& url)> then;
    // When set, open throws a runtime_error with this text after recording the address.
    std::optional<std::string> fail_with;

private:
    std::mutex m_;
    std::vector<std::string> opened_;
    std::vector<std::string> answers_;
    std::vector<std::thread> threads_;
};

// Returns "" both when the URL does not parse and when the parameter is absent.
std::string param(const std::string& url, const std::string& name) {
    const auto parsed = quillora::common::parse_web_url(url);
    return parsed.url ? quillora::common::query_param(*parsed.url, name).value_or("") : "";
}

// The backend would send the browser here after the user chose an account.
std::function<std::string(const std::string&)> come_back_with(std::string query) {
    // For "code=google-code&state=x", the listener receives a GET for its own callback path
    // followed by that query.
    return [query](const std::string& url) { return http_get(param(url, "redirect_to") + "?" + query); };
}

class GoogleSignInTest : public ::testing::Test {
protected:
    // Only ann has the auth code "google-code". A single free port as both first and last makes
    // the redirect address predictable, and the server gets wait 20 s, pause 10 ms and a 1 s read
    // budget.
    GoogleSignInTest() : accounts(BackendConfig{fake.base_url(), FakeBackend::publishable_key}) {
        accounts.store.set_auth_file_path(dir.path() / "auth.json");
        fake.add_user(FakeUser{"user-1", "ann@example.com", "secret1", "Ann", ""});
        fake.add_user(FakeUser{"user-2", "bob@example.com", "secret2", "Bob", ""});
        fake.add_auth_code("google-code", "ann@example.com");
        const auto port = free_port();
        options.first_port = port;
        options.last_port = port;
        options.server = {20s, 10ms, 1s};
    }

    // The context's callback counts into `shown`, which the tests check runs once on success and
    // never on failure.
    quillora::auth::AuthStatus sign_in() {
        GoogleSignInContext context{accounts, http,    runtime, state, browser, [this] { ++shown; },
                                    "TE9HTw==", options};
        return quillora::auth::sign_in_google(context);
    }

    // Returns the exception's text, or "<no error>" when sign-in succeeds.
    std::string sign_in_error() {
        try {
            sign_in();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }

    // Declaration order matters: `fake` is built before `accounts` reads fake.base_url() in the
    // initializer list.
    FakeBackend fake;
    quillora::common::HttpClient http;
    quillora::test::TempDir dir;
    Accounts accounts;
    quillora::common::Runtime runtime{2, 2};
    quillora::auth::GoogleSignInState state;
    TestBrowser browser;
    std::atomic<int> shown{0};
    quillora::auth::GoogleSignInOptions options;
};

TEST_F(GoogleSignInTest, SignsInWithTheCodeAndTheVerifier) {
    browser.then = come_back_with("code=google-code&state=x");
    const auto status = sign_in();
    ASSERT_TRUE(status.user);
    EXPECT_EQ(status.user->email, "ann@example.com");
    EXPECT_TRUE(accounts.store.has_session());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "auth.json"));
    EXPECT_EQ(shown, 1);

    // The authorize address: the four pairs in order, the redirect address
    // form-encoded, the method in lower case.
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    std::smatch m;
    // Pins the four query pairs in order, the redirect address with ':' and '/' form-encoded, and
    // a 43-character url-safe challenge.
    ASSERT_TRUE(std::regex_match(
        url, m,
        std::regex(fake.base_url() + R"(/auth/v1/authorize\?provider=google&redirect_to=http%3A%2F%2F127\.0\.0\.1%3A)" +
                   std::to_string(options.first_port) +
                   R"(%2Fauth%2Fcallback&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=s256)")))
        << url;
    const std::string challenge = m[1];

    // The exchange: exactly the code and the verifier, and the verifier
    // passes the S256 check against the challenge.
    const auto exchange = fake.requests_to(pkce_route);
    // Exactly one exchange reaches the token route.
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(exchange[0].header("apikey"), FakeBackend::publishable_key);
    // Only the apikey header is sent; there is no bearer token.
    EXPECT_FALSE(exchange[0].has_header("Authorization"));
    // The body must be exactly these two fields in this order, with a 43-character verifier.
    ASSERT_TRUE(std::regex_match(exchange[0].body, m,
                                 std::regex(R"re(\{"auth_code":"google-code","code_verifier":"([A-Za-z0-9_-]{43})"\})re")))
        << exchange[0].body;
    // Hashing the sent verifier reproduces the challenge from the authorize address, which is the
    // S256 check.
    EXPECT_EQ(s256(m[1]), challenge);

    // The browser got the finished page; the port is free again.
    const auto answers = browser.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("<h1>You're signed in</h1>"), std::string::npos);
    // Binding the callback port again succeeds only if the server closed its listener.
    EXPECT_TRUE(quillora::auth::bind_callback_listener(options.first_port, options.first_port));
}

TEST_F(GoogleSignInTest, EveryVerifierIsNew) {
    const std::string a = quillora::auth::make_pkce_verifier();
    const std::string b = quillora::auth::make_pkce_verifier();
    // 43 characters, the same length as a 32-byte value in unpadded url-safe base64.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    // RFC 7636, appendix B.
    EXPECT_EQ(quillora::auth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(GoogleSignInTest, AStaleCancelIsForgotten) {
    // A cancel made before the sign-in starts must not end the new sign-in.
    quillora::auth::cancel_google_sign_in(state);
    browser.then = come_back_with("code=google-code");
    EXPECT_TRUE(sign_in().user);
}

TEST_F(GoogleSignInTest, CancelWhileWaiting) {
    // Written on the browser thread and read on the test thread, hence atomic.
    std::atomic<Clock::time_point> cancelled_at{};
    // The browser cancels 200 ms after being opened and never calls the listener, so it returns an
    // empty answer.
    browser.then = [&](const std::string&) {
        std::this_thread::sleep_for(200ms);
        cancelled_at = Clock::now();
        quillora::auth::cancel_google_sign_in(state);
        return std::string();
    };
    // A 100 ms pause means the cancel should be seen within roughly one pause.
    options.server.pause = 100ms;
    EXPECT_EQ(sign_in_error(), "Sign-in cancelled.");
    EXPECT_LT(Clock::now() - cancelled_at.load(), 1s);  // about one pause, with room for a loaded machine
    // A cancelled sign-in never reaches the token route, never calls the callback and stores no
    // session.
    EXPECT_EQ(fake.count(pkce_route), 0u);
    EXPECT_EQ(shown, 0);
    EXPECT_FALSE(accounts.store.has_session());
}

TEST_F(GoogleSignInTest, FailuresLeaveTheSessionAndFreeThePort) {
    // Bob is signed in already; nothing that fails may touch his session.
    quillora::auth::finish_sign_in(accounts, http, quillora::common::parse_json(fake.issue_tokens("bob@example.com")));
    const auto saved = quillora::common::read_file(dir.path() / "auth.json");
    ASSERT_TRUE(saved);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        std::size_t exchanges;
    };
    // Only "refused code" reaches the token route, where the backend rejects the unknown code. The
    // other cases fail before any exchange, or, for the unreachable backend, send it to a port
    // where nothing listens.
    const Case cases[] = {
        {"refused code", [&] { browser.then = come_back_with("code=unknown"); },
         "invalid flow state, no valid flow state found", 1},
        {"browser error", [&] { browser.then = come_back_with("error=access_denied"); },
         "Google sign-in failed: access_denied", 0},
        {"no code", [&] { browser.then = come_back_with("state=x"); },
         std::string(quillora::auth::sign_in_without_code), 0},
        {"opener fails", [&] { browser.fail_with = "Couldn't open the browser: no handler"; },
         "Couldn't open the browser: no handler", 0},
        {"time-out", [&] { options.server.wait = 100ms; }, "Sign-in timed out. Try again.", 0},
        {"unreachable backend",
         [&] {
             // A freshly freed port, where the exchange connection is refused.
             accounts.backend.base_url = "http://127.0.0.1:" + std::to_string(free_port());
             browser.then = come_back_with("code=google-code");
         },
         std::string(quillora::auth::sign_in_server_unreachable), 0},
    };
    const std::string base = accounts.backend.base_url;
    // Each case starts from the same browser, wait, base address and request log before its own
    // arrangement.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser.then = nullptr;
        browser.fail_with.reset();
        options.server.wait = 20s;
        accounts.backend.base_url = base;
        fake.clear_log();
        c.arrange();
        const std::string error = sign_in_error();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fake.count(pkce_route), c.exchanges);
        EXPECT_EQ(accounts.store.auth_status_snapshot(true).user->email, "bob@example.com");
        EXPECT_EQ(quillora::common::read_file(dir.path() / "auth.json"), saved);
        EXPECT_EQ(shown, 0);
        // Joins the browser threads, so a case's callback request is finished before the port
        // check and the next case.
        browser.answers();
        // The port must be bindable again after each failure.
        EXPECT_TRUE(quillora::auth::bind_callback_listener(options.first_port, options.first_port));
    }

    // A base address that does not parse: the parser's message, and no
    // browser.
    accounts.backend.base_url = "no scheme";
    // The count before the call shows that a base address that fails to parse never opens the
    // browser.
    const auto opened = browser.opened().size();
    EXPECT_EQ(sign_in_error(), "relative URL without a base");
    EXPECT_EQ(browser.opened().size(), opened);
}

// These bind the real callback ports 47821 to 47825.
TEST_F(GoogleSignInTest, RealPortsTakenByOthers) {
    options.first_port = 47821;
    options.last_port = 47825;
    // Another process's short-lived socket may still hold a port for a moment.
    auto hold_soon = [](std::uint16_t port) {
        // Retries up to 50 times, 100 ms apart, which is about 5 s in total.
        int fd = hold_port(port);
        for (int i = 0; fd < 0 && i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            fd = hold_port(port);
        }
        return fd;
    };
    const int first = hold_soon(47821);
    const int second = hold_soon(47822);
    ASSERT_GE(first, 0) << std::strerror(errno);
    ASSERT_GE(second, 0) << std::strerror(errno);
    // With 47821 and 47822 held, the listener must take 47823, the first free port in the range.
    browser.then = come_back_with("code=google-code");
    EXPECT_TRUE(sign_in().user);
    ASSERT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(param(browser.opened()[0], "redirect_to"), "http://127.0.0.1:47823/auth/callback");

    int rest[3];
    for (int i = 0; i < 3; ++i) {
        // Holding 47823 to 47825 also proves the sign-in released 47823. With all five ports
        // taken, the next sign-in must fail.
        rest[i] = hold_port(static_cast<std::uint16_t>(47823 + i));
        ASSERT_GE(rest[i], 0) << "port " << 47823 + i << " is not free again";
    }
    const auto start = Clock::now();
    // The range in the message uses an en dash (U+2013).
    EXPECT_EQ(sign_in_error(), "Couldn't start sign-in: ports 47821\u201347825 are busy.");
    // Busy ports must fail at once rather than wait for anything.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(browser.opened().size(), 1u);  // no browser this time
    for (int fd : {first, second, rest[0], rest[1], rest[2]}) ::close(fd);
}

class RecordingWindows : public quillora::platform::WindowControl {
public:
    // Each WindowControl call becomes a string in calls_, guarded by the mutex.
    void show_window(std::string_view label) override { record("show " + std::string(label)); }
    void hide_window(std::string_view label) override { record("hide " + std::string(label)); }
    void set_window_bounds(std::string_view, int, int, int, int) override { record("bounds"); }
    std::vector<std::string> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(call));
    }
    std::mutex m_;
    std::vector<std::string> calls_;
};

TEST_F(GoogleSignInTest, TheCommandThroughTheTable) {
    quillora::app::CommandTable table;
    RecordingWindows windows;
    // The no-op deleters wrap objects owned by the fixture, so the table never deletes them.
    auto opener = std::shared_ptr<quillora::auth::UrlOpener>(&browser, [](auto*) {});
    auto client = std::shared_ptr<quillora::common::HttpClient>(&http, [](auto*) {});
    const auto& assets = quillora::app::EmbeddedAssets::compiled();
    quillora::app::register_google_commands(table, runtime, accounts, client, state, opener, windows, assets, options);

    // Dispatches sign_in_google with an empty object and blocks until the Responder fulfils the
    // promise.
    auto call = [&] {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        table.dispatch("sign_in_google", quillora::common::JsonValue::make_object(),
                       quillora::app::Responder([answer](bool ok, std::string text) {
                           answer->set_value({ok, std::move(text)});
                       }));
        return future.get();
    };

    browser.then = come_back_with("code=google-code");
    const auto [ok, text] = call();
    ASSERT_TRUE(ok) << text;
    const auto status = quillora::common::parse_json(text);
    // The status has exactly two members, one of them the user.
    EXPECT_EQ(status.members().size(), 2u);
    EXPECT_EQ(status.find("user")->find("email")->as_string(), "ann@example.com");
    // A successful sign-in shows the "main" window once.
    EXPECT_EQ(windows.calls(), std::vector<std::string>{"show main"});

    // The browser's page carries the page set's own logo, inline.
    const auto logo = quillora::common::read_file(std::filesystem::path(QUILLORA_SOURCE_DIR) / "ui/assets/logo-Y216YaZT.png");
    ASSERT_TRUE(logo);
    const std::string inline_logo = quillora::auth::base64url_encode(*logo, quillora::auth::Base64Alphabet::standard);
    EXPECT_EQ(quillora::app::google_logo_base64(assets), inline_logo);
    const auto answers = browser.answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("src=\"data:image/png;base64," + inline_logo + "\">"), std::string::npos);

    // A failure answers its own sentence and shows no window.
    browser.then = come_back_with("error=access_denied");
    // A failure answers false with its message; the window call count stays at 1.
    EXPECT_EQ(call(), std::make_pair(false, std::string("Google sign-in failed: access_denied")));
    EXPECT_EQ(windows.calls().size(), 1u);
}

TEST(XdgOpener, StartsTheProgramWithTheAddressAsOneArgument) {
    quillora::test::TempDir dir;
    auto script = [&](const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    // The script writes its argument count and first argument into "args" next to itself.
    const std::string record = script("record", "printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"");
    // The address holds $( ), ';', a space and both kinds of quote. "1|" followed by the address
    // unchanged shows it arrived as one argument that no shell interpreted.
    const std::string url = "https://example.com/a?b=c&d=$(touch pwned);e f'\"";
    quillora::auth::XdgOpener(record).open(url);
    EXPECT_EQ(quillora::common::read_file(dir.path() / "args").value_or(""), "1|" + url);

    const std::string failing = script("failing", "exit 3");
    try {
        quillora::auth::XdgOpener(failing).open(url);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // A nonzero exit becomes an error naming the program and its status.
        EXPECT_EQ(std::string(e.what()), "Couldn't open the browser: " + failing + " exited with status 3");
    }
    try {
        quillora::auth::XdgOpener((dir.path() / "missing").string()).open(url);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // A program that cannot be started gives the OS error text.
        EXPECT_STREQ(e.what(), "Couldn't open the browser: No such file or directory (os error 2)");
    }
    // Still running after the grace time: handed over.
    const std::string slow = script("slow", "sleep 2");
    const auto start = Clock::now();
    // With a 200 ms grace time, open returns while "sleep 2" is still running, well before the
    // script ends.
    quillora::auth::XdgOpener(slow, 200ms).open(url);
    EXPECT_LT(Clock::now() - start, 1500ms);
}

}  // namespace
