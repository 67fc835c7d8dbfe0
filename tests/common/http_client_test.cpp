// The shared HTTP client against a loopback server: what goes on the wire,
// and which failures become the transport error.

#include "common/http_client.h"
#include "support/fake_backend/fake_backend.h"
#include "support/raw_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using quillora::common::HttpClient;
using quillora::common::HttpRequest;
using quillora::common::BodyTooLarge;
using quillora::common::TransportError;
using quillora::test::FakeBackend;
using quillora::test::ScriptedAnswer;

// Builds a scripted answer with only the status and body set; every other field keeps its default.
ScriptedAnswer reply(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// A 418 answer is returned rather than thrown, with success() false. The request's method, query,
// tab-containing header, content type and body must reach the server unchanged.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsAnyStatus) {
    FakeBackend server;
    server.script("PUT /thing", reply(418, "short and stout"));
    HttpClient http;
    auto request = quillora::common::http_put(server.base_url() + "/thing?x=1");
    request.header("X-One", "a\tb").header("Content-Type", "text/plain");
    request.body = "payload";
    const auto response = http.fetch(request);

    EXPECT_EQ(response.status, 418);
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.body, "short and stout");
    // 15 is the byte length of the scripted body.
    EXPECT_EQ(response.content_length, 15u);
    // The lookup ignores case. The scripted answer sets no content type, so this value comes from
    // the fake backend's default.
    EXPECT_EQ(response.header("content-TYPE"), "application/json");
    const auto log = server.requests_to("PUT /thing");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/thing?x=1");
    EXPECT_EQ(log[0].header("X-One"), "a\tb");
    EXPECT_EQ(log[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(log[0].body, "payload");
    // No Expect header is sent, so the body goes out without a 100-continue round trip.
    EXPECT_FALSE(log[0].has_header("Expect"));
}

TEST(HttpClient, MultipartFormCarriesFileNameAndContentType) {
    FakeBackend server;
    server.script("POST /upload", reply(200, "{}"));
    HttpClient http;
    auto request = quillora::common::http_post(server.base_url() + "/upload");
    // Built with an explicit length so the embedded NUL is kept; the file part must arrive byte
    // for byte.
    const std::string wav("RIFF\0\x01\x02", 7);
    request.multipart.push_back({"file", wav, "audio.wav", "audio/wav"});
    // A plain field: the parser must report both its file name and its content type as absent.
    request.multipart.push_back({"language_code", "hi-IN", std::nullopt, std::nullopt});
    http.fetch(request);

    const auto log = server.requests_to("POST /upload");
    ASSERT_EQ(log.size(), 1u);
    const std::string type = log[0].header("Content-Type");
    // rfind at position 0 checks that the header starts with the multipart prefix.
    EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
    const auto fields = quillora::test::parse_multipart(type, log[0].body);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "file");
    EXPECT_EQ(fields[0].filename, "audio.wav");
    EXPECT_EQ(fields[0].content_type, "audio/wav");
    EXPECT_EQ(fields[0].data, wav);
    EXPECT_EQ(fields[1].name, "language_code");
    EXPECT_FALSE(fields[1].filename.has_value());
    EXPECT_FALSE(fields[1].content_type.has_value());
    EXPECT_EQ(fields[1].data, "hi-IN");
}

TEST(HttpClient, HeadReadsStatusWithoutBody) {
    FakeBackend server;
    server.script("HEAD /warm", reply(204, ""));
    HttpClient http;
    const auto response = http.fetch(quillora::common::http_head(server.base_url() + "/warm"));
    // A HEAD answer has no body, so the exchange completes on the head alone.
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(server.count("HEAD /warm"), 1u);
}

// Each value holds a control character: CR LF, NUL or DEL. fetch must throw before connecting, and
// the message must not contain the value.
TEST(HttpClient, RefusesControlCharactersInHeadersBeforeSending) {
    FakeBackend server;
    HttpClient http;
    for (const std::string& bad : {std::string("Bearer abc\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("tab\x7f")}) {
        auto request = quillora::common::http_get(server.base_url() + "/x");
        request.header("Authorization", bad);
        try {
            http.fetch(request);
            ADD_FAILURE() << "sent a header with a control character";
        } catch (const TransportError& e) {
            // The refused value may be a secret: it never appears in the error.
            EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
        }
    }
    // None of the three attempts reached the server.
    EXPECT_TRUE(server.requests().empty());
}

// Each failure mode ends as a TransportError: an answer slower than the time-out, a dropped
// connection, a cut body, a refused connection and an unsupported scheme.
TEST(HttpClient, FailedExchangesAreTransportErrors) {
    FakeBackend server;
    HttpClient http;
    ScriptedAnswer slow = reply(200, "{}");
    slow.delay = 3s;
    server.script("GET /slow", slow);
    ScriptedAnswer dropped;
    dropped.drop = true;
    // The client retries once by itself on a reused connection found
    // closed, so the drop holds for every request.
    server.script_always("GET /drop", dropped);
    ScriptedAnswer cut = reply(200, "0123456789");
    // The server closes after 4 of the 10 body bytes.
    cut.cut_after = 4;
    server.script("GET /cut", cut);

    auto get = [&](const std::string& path) {
        auto r = quillora::common::http_get(server.base_url() + path);
        // 300 ms is far below the 3 s delay of /slow, so that request times out.
        r.time_out(300ms);
        return r;
    };
    EXPECT_THROW(http.fetch(get("/slow")), TransportError);
    EXPECT_THROW(http.fetch(get("/drop")), TransportError);
    EXPECT_THROW(http.fetch(get("/cut")), TransportError);
    // Nothing listens on port 1.
    EXPECT_THROW(http.fetch(quillora::common::http_get("http://127.0.0.1:1/")), TransportError);
    EXPECT_THROW(http.fetch(quillora::common::http_get("ftp://127.0.0.1/")), TransportError);
}

// Once the head has arrived, exchange returns the response instead of throwing. body_error is set,
// and the body holds the bytes received, here the first 5.
TEST(HttpClient, ExchangeReportsABodyCutShortAfterTheHead) {
    FakeBackend server;
    HttpClient http;
    ScriptedAnswer cut = reply(429, R"({"usage":1})");
    cut.cut_after = 5;
    server.script("GET /cut", cut);
    ScriptedAnswer dropped;
    dropped.drop = true;
    server.script_always("GET /drop", dropped);

    const auto response = http.exchange(quillora::common::http_get(server.base_url() + "/cut"));
    EXPECT_EQ(response.status, 429);
    EXPECT_TRUE(response.body_error.has_value());
    EXPECT_EQ(response.body, R"({"usa)");
    // No head at all is still a transport failure.
    EXPECT_THROW(http.exchange(quillora::common::http_get(server.base_url() + "/drop")), TransportError);
}

// Redirects are not followed unless asked for. Even then they are followed only to https unless
// that rule is relaxed, and never past max_redirects.
TEST(HttpClient, RedirectsFollowOnlyWhenAskedOnlyToHttpsAndWithinTheCap) {
    FakeBackend server;
    HttpClient http;
    ScriptedAnswer moved = reply(302, "");
    moved.headers = {{"Location", server.base_url() + "/target"}};
    server.script_always("GET /moved", moved);
    ScriptedAnswer loop = reply(302, "");
    loop.headers = {{"Location", server.base_url() + "/loop"}};
    server.script_always("GET /loop", loop);
    server.script_always("GET /target", reply(200, "arrived"));

    // Not asked: the redirect itself is the answer.
    EXPECT_EQ(http.fetch(quillora::common::http_get(server.base_url() + "/moved")).status, 302);
    // Asked, but the new address is plain http.
    auto follow = quillora::common::http_get(server.base_url() + "/moved");
    follow.max_redirects = 3;
    EXPECT_THROW(http.fetch(follow), TransportError);
    // The refused redirect target is never requested.
    EXPECT_EQ(server.count("GET /target"), 0u);
    // Allowed to http (loopback tests only): followed to the end.
    follow.redirects_https_only = false;
    const auto arrived = http.fetch(follow);
    EXPECT_EQ(arrived.body, "arrived");
    // effective_url is the address the final answer came from.
    EXPECT_EQ(arrived.effective_url, server.base_url() + "/target");
    // Never more than the cap.
    auto looping = quillora::common::http_get(server.base_url() + "/loop");
    looping.max_redirects = 3;
    looping.redirects_https_only = false;
    // Clears earlier requests so that the count covers this fetch alone.
    server.clear_log();
    EXPECT_THROW(http.fetch(looping), TransportError);
    // A cap of 3 allows the first request plus three follows, so four requests reach /loop before
    // the error.
    EXPECT_EQ(server.count("GET /loop"), 4u);
}

TEST(HttpClient, LoopbackNeverGoesThroughTheEnvironmentProxy) {
    FakeBackend server;
    server.script("GET /direct", reply(200, "ok"));
    // A proxy that does not exist: using it would fail.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    setenv("no_proxy", "example.invalid", 1);
    HttpClient http;
    EXPECT_EQ(http.fetch(quillora::common::http_get(server.base_url() + "/direct")).body, "ok");
    // Unset so that later tests in the same process see no proxy.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("no_proxy");
}

// stream calls on_head before any on_data, delivers the whole body in pieces, and returns the
// head. An exception thrown by a handler ends the transfer.
TEST(HttpClient, StreamHandsOnTheHeadFirstAndAHandlerErrorAborts) {
    FakeBackend server;
    server.script("GET /big", reply(200, std::string(100000, 'x')));
    // Two script entries, one for each stream call below.
    server.script("GET /big", reply(200, std::string(100000, 'x')));
    HttpClient http;

    std::optional<quillora::common::HttpHead> seen;
    std::size_t received = 0;
    quillora::common::HttpStreamHandler handler;
    handler.on_head = [&](const quillora::common::HttpHead& head) {
        // No data may arrive before the head.
        EXPECT_EQ(received, 0u);
        seen = head;
    };
    handler.on_data = [&](std::string_view piece) { received += piece.size(); };
    const auto head = http.stream(quillora::common::http_get(server.base_url() + "/big"), handler);
    EXPECT_EQ(head.status, 200);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->content_length, 100000u);
    EXPECT_EQ(received, 100000u);

    struct Stop {};
    received = 0;
    handler.on_data = [](std::string_view) { throw Stop{}; };
    // The handler's own exception type comes out of stream, not a TransportError.
    EXPECT_THROW(http.stream(quillora::common::http_get(server.base_url() + "/big"), handler), Stop);
}

TEST(HttpClient, StalledTransferAndCallerAbortEndTheExchange) {
    FakeBackend server;
    HttpClient http;
    ScriptedAnswer stalled = reply(200, "late");
    stalled.delay = 5s;
    server.script("GET /stall", stalled);
    // Two script entries: one for the speed-limited fetch and one for the aborted fetch.
    server.script("GET /stall", stalled);

    auto request = quillora::common::http_get(server.base_url() + "/stall");
    request.low_speed_time = 1s;  // no total time-out: only the speed limit ends it
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(http.fetch(request), TransportError);

    auto aborted = quillora::common::http_get(server.base_url() + "/stall");
    // The abort check returns true at once, so the exchange ends without waiting for the delayed
    // answer.
    aborted.abort_when = [] { return true; };
    EXPECT_THROW(http.fetch(aborted), TransportError);
    // Measured over both fetches, so each must end well before the 5 s delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
}

TEST(HttpClient, StatusDisplayNamesTheReason) {
    EXPECT_EQ(quillora::common::status_display(503), "503 Service Unavailable");
    EXPECT_EQ(quillora::common::status_display(500), "500 Internal Server Error");
    EXPECT_EQ(quillora::common::status_display(401), "401 Unauthorized");
    // A code with no known reason phrase gets a placeholder instead.
    EXPECT_EQ(quillora::common::status_display(599), "599 <unknown status code>");
}

// A head without its blank line fails both fetch and exchange, even when the status line is
// complete or the head announces Content-Length: 0. exchange tolerates a cut only in the body.
TEST(HttpClient, HeadCutShortIsNoAnswer) {
    // Each head ends with the connection, before its blank line.
    for (const std::string head : {"HTTP/1.1 200 OK\r\nContent-Type: appl", "HTTP/1.1 200 OK\r\n",
                                   "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"}) {
        SCOPED_TRACE(head);
        quillora::test::RawServer server([&](quillora::test::RawConnection& c) {
            c.read_request();
            c.send(head);
        });
        HttpClient http;
        const auto request = quillora::common::http_post(server.url("/auth/v1/recover")).time_out(5s);
        EXPECT_THROW(http.fetch(request), TransportError);
        EXPECT_THROW(http.exchange(request), TransportError);
    }
    // With its blank line the same head is a whole answer with an empty body.
    quillora::test::RawServer whole([](quillora::test::RawConnection& c) {
        c.read_request();
        c.send("HTTP/1.1 200 OK\r\nContent-Type: appl\r\n\r\n");
    });
    HttpClient http;
    const auto response = http.fetch(quillora::common::http_get(whole.url("/")).time_out(5s));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
}

// For each way of framing an endless body the client stops at max_body_bytes. stream throws
// BodyTooLarge, exchange returns the partial body flagged, and fetch throws with the limit.
TEST(HttpClient, BodyPastTheLimitIsStoppedThere) {
    constexpr std::uint64_t limit = 65536;
    struct Case {
        const char* name;
        std::string head;
        std::string piece;  // sent again and again until the client leaves
        std::uint64_t most_taken;
    };
    // One chunk: hex size 1000 is 4096 bytes, followed by that many brackets.
    const std::string chunk = "1000\r\n" + std::string(4096, '[') + "\r\n";
    const Case cases[] = {
        {"until closed", "HTTP/1.1 200 OK\r\n\r\n", std::string(4096, '['), limit},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, limit},
        // An announced length past the limit: not one byte is taken.
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n", std::string(4096, '['), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillora::test::RawServer server(quillora::test::endless_answer(c.head, c.piece));
        HttpClient http;
        auto request = quillora::common::http_get(server.url("/")).time_out(10s);
        request.max_body_bytes = limit;

        std::uint64_t taken = 0;
        quillora::common::HttpStreamHandler handler;
        handler.on_data = [&](std::string_view piece) { taken += piece.size(); };
        EXPECT_THROW(http.stream(request, handler), BodyTooLarge);
        // Reading until close or chunked may take up to the limit, while an announced length past
        // it takes nothing.
        EXPECT_LE(taken, c.most_taken);

        const auto response = http.exchange(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_TRUE(response.body_too_large);
        // The message states the limit in bytes.
        EXPECT_EQ(response.body_error, "the answer is larger than 65536 bytes");
        EXPECT_LE(response.body.size(), c.most_taken);

        try {
            http.fetch(request);
            ADD_FAILURE() << "no error";
        } catch (const BodyTooLarge& e) {
            EXPECT_EQ(e.limit(), limit);
        }
    }
}

// The limit is inclusive: 1000 bytes pass a limit of 1000, and 1001 bytes throw. With no limit
// named, the default is 1 << 20 = 1048576 bytes.
TEST(HttpClient, BodyOfExactlyTheLimitIsWhole) {
    FakeBackend server;
    HttpClient http;
    auto get = [&](std::size_t bytes, std::optional<std::uint64_t> limit) {
        // Each call adds one script entry, which the fetch that follows uses.
        server.script("GET /body", reply(200, std::string(bytes, 'x')));
        auto request = quillora::common::http_get(server.base_url() + "/body");
        if (limit) request.max_body_bytes = *limit;
        return request;
    };
    EXPECT_EQ(http.fetch(get(1000, 1000)).body.size(), 1000u);
    EXPECT_THROW(http.fetch(get(1001, 1000)), BodyTooLarge);
    // A request that names no limit takes 1 MiB.
    EXPECT_EQ(http.fetch(get(1 << 20, std::nullopt)).body.size(), 1u << 20);
    EXPECT_THROW(http.fetch(get((1 << 20) + 1, std::nullopt)), BodyTooLarge);
}

}  // namespace
