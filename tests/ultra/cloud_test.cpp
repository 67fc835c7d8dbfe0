/*
 * Tests the cloud transcription client against a scripted fake backend and raw sockets.
 * parse_reply turns a body into a Reply or throws JsonError. transcription_request builds a
 * multipart POST. read_cloud_reply sends that request, stores any readable usage in the
 * UsageCache, then judges the status into a transcript or an exception. Each CloudClient test gets
 * a fresh fake server, HTTP client and empty cache, so any snapshot a test sees comes only from
 * its own answers. Answers scripted on one route are used in the order they were queued, one per
 * request.
 */
#include "ultra/cloud.h"
#include "ultra/wav.h"

#include "common/error.h"
#include "common/json.h"
#include "support/fake_backend/fake_backend.h"
#include "support/raw_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace quillora::ultra {
namespace {

using test::FakeBackend;
using test::ScriptedAnswer;
using test::answer;

// Method and path as the fake logs them. script and requests_to both take this exact text, so it
// must match what transcription_request sends.
constexpr const char* route = "POST /functions/v1/transcribe";
// A usage object with every field set and available false. It must stay equal, field by field, to
// limited_status(), because tests compare the cached snapshot with that function's value.
constexpr const char* usage_json =
    R"({"window_used_secs":10800,"window_limit_secs":10800,"period_used_secs":12.5,"period_limit_secs":90000,"available":false,"available_at":4102444800000})";

// The Status that usage_json should parse into, so tests can compare the cache after an answer
// that carries usage_json.
usage::Status limited_status() {
    usage::Status s;
    s.window_used_secs = 10800;
    s.window_limit_secs = 10800;
    s.period_used_secs = 12.5;
    s.period_limit_secs = 90000;
    s.available = false;
    s.available_at = 4102444800000;
    return s;
}

// Bodies with an expected Reply must parse to exactly that Reply, and the rest must throw
// JsonError. Unknown keys such as extra are ignored, outer whitespace is allowed, usage null reads
// as absent, and missing strings read as empty. Null strings, wrong types, duplicate keys, a usage
// missing its counts, trailing text and bodies that are not objects are all refused.
TEST(ParseReply, Table) {
    struct Case {
        std::string body;
        std::optional<Reply> expected;  // nullopt: the body does not read
    };
    // Reply's fields run transcript, usage, error, message, as the first row shows. Its transcript
    // keeps its spaces, so parsing does no trimming.
    const Case cases[] = {
        {R"({"transcript":" Hi ","error":"e","message":"m","extra":[1]})", Reply{" Hi ", std::nullopt, "e", "m"}},
        {R"({})", Reply{}},
        {" {\"usage\":null} \n", Reply{}},
        {std::string(R"({"usage":)") + usage_json + "}", Reply{"", limited_status(), "", ""}},
        {R"({"usage":{"window_used_secs":1,"window_limit_secs":2,"period_used_secs":3,"period_limit_secs":4,"available":true}})",
         Reply{"", usage::Status{1, 2, 3, 4, true, std::nullopt}, "", ""}},
        {R"({"transcript":null})", std::nullopt},
        {R"({"message":null})", std::nullopt},
        {R"({"error":5})", std::nullopt},
        {R"({"transcript":"a","transcript":"b"})", std::nullopt},
        {R"({"usage":{"available":true}})", std::nullopt},
        {R"({"usage":"none"})", std::nullopt},
        {R"({"transcript":"a"} x)", std::nullopt},
        {"null", std::nullopt},
        {R"(["a"])", std::nullopt},
        {"<html>Bad gateway</html>", std::nullopt},
        {"", std::nullopt},
    };
    // Each body is streamed into the failure message, so a failing row can be found in the table.
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(parse_reply(c.body), *c.expected) << c.body;
        } else {
            EXPECT_THROW(parse_reply(c.body), common::JsonError) << c.body;
        }
    }
}

// request() builds a transcription request for a two-sample WAV, with the made-up token at-test
// and the language hi-IN, aimed at this fixture's fake.
class CloudClient : public ::testing::Test {
protected:
    common::HttpRequest request() {
        return transcription_request(backend(), "at-test", encode_wav(std::vector<float>{0.5f, -0.5f}), "hi-IN");
    }
    // Pairs the fake's base URL with the publishable key, which the fake expects in the apikey
    // header.
    auth::BackendConfig backend() const { return {fake.base_url(), FakeBackend::publishable_key}; }

    // A new fake for each test, so logs and scripts never carry over between tests.
    FakeBackend fake;
    common::HttpClient http;
    // Starts empty. Tests read snapshot() to see whether an answer's usage was stored.
    usage::UsageCache cache;
};

// Checks the wire form of one transcription request: its headers, its timeout, and a multipart
// body whose file part comes before the language part.
TEST_F(CloudClient, RequestCarriesKeyTokenAndTheTwoPartsInOrder) {
    // The same two samples that request() encodes, so the file part can be compared byte for byte.
    const std::string wav = encode_wav(std::vector<float>{0.5f, -0.5f});
    const common::HttpRequest req = request();
    // 60000 ms is the timeout that transcription_request sets.
    EXPECT_EQ(req.timeout, std::chrono::milliseconds(60000));
    try {
        ultra::read_cloud_reply(http, req, cache);  // the fake refuses the made-up token
    } catch (const std::exception&) {
        // Only the request matters here: the fake refuses the made-up token.
    }

    // Exactly one POST must reach the fake. A retry would appear as a second entry.
    const auto sent = fake.requests_to(route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("apikey"), FakeBackend::publishable_key);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-test");
    const std::string content_type = sent[0].header("Content-Type");
    // rfind at position 0 tests for a prefix. It returns 0 only when the header starts with the
    // text, whatever the boundary is.
    EXPECT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u) << content_type;

    // The body is split using the boundary from the header, so this also checks that the header
    // and body agree.
    const auto parts = test::parse_multipart(content_type, sent[0].body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "file");
    EXPECT_EQ(parts[0].filename, "audio.wav");
    EXPECT_EQ(parts[0].content_type, "audio/wav");
    EXPECT_EQ(parts[0].data, wav);
    // The language goes as a plain form field, with no filename and no content type.
    EXPECT_EQ(parts[1].name, "language_code");
    EXPECT_EQ(parts[1].filename, std::nullopt);
    EXPECT_EQ(parts[1].content_type, std::nullopt);
    EXPECT_EQ(parts[1].data, "hi-IN");
}

// One row of the status table: the scripted status and body, then either the expected transcript
// or the failure's what(), plus a cause text that must appear in the error chain.
struct StatusCase {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> transcript;  // set: the call answers this transcript
    std::string error;                      // otherwise: the failure's text
    std::string cause;                      // "" when the failure has no cause
};

// Each row scripts one answer and makes one call. Statuses 200 and 201 answer the transcript
// untrimmed, even next to an error of limit_reached, and a missing transcript answers empty. An
// unreadable success body fails with unreadable_answer, with the parser's text as the cause. Other
// statuses use a nonempty message as the error text. Without one, they use a generic text built
// from the code and its reason phrase, and the failure has no cause.
TEST_F(CloudClient, StatusTable) {
    const StatusCase cases[] = {
        {"success", 200, R"({"transcript":"  Hello \n"})", "  Hello \n", "", ""},
        {"success with limit_reached keeps the transcript", 200, R"({"transcript":"Hi","error":"limit_reached"})",
         "Hi", "", ""},
        {"success without a transcript", 201, "{}", "", "", ""},
        {"success that is not JSON", 200, "Hello", std::nullopt, std::string(unreadable_answer),
         "parse error"},
        {"success whose transcript is null", 200, R"({"transcript":null})", std::nullopt,
         std::string(unreadable_answer), "invalid type: null, expected a string"},
        {"failure with a message", 500, R"({"message":"Audio file is too long."})", std::nullopt,
         "Audio file is too long.", ""},
        {"failure with an empty object", 500, "{}", std::nullopt, "Quillora Ultra error (500 Internal Server Error)",
         ""},
        {"null message makes the reply unreadable", 401, R"({"message":null,"error":"limit_reached"})", std::nullopt,
         "Quillora Ultra error (401 Unauthorized)", ""},
        {"empty message", 400, R"({"message":""})", std::nullopt, "Quillora Ultra error (400 Bad Request)", ""},
        {"HTML error page", 502, "<html>Bad Gateway</html>", std::nullopt, "Quillora Ultra error (502 Bad Gateway)",
         ""},
        {"unknown status code", 599, "{}", std::nullopt, "Quillora Ultra error (599 <unknown status code>)", ""},
    };
    for (const auto& c : cases) {
        fake.script(route, answer(c.status, c.body));
        try {
            const Reply reply = ultra::read_cloud_reply(http, request(), cache);
            ASSERT_TRUE(c.transcript.has_value()) << c.name << ": answered instead of failing";
            EXPECT_EQ(reply.transcript, *c.transcript) << c.name;
        } catch (const common::LimitReached&) {
            ADD_FAILURE() << c.name << ": LimitReached";
        } catch (const std::exception& e) {
            ASSERT_FALSE(c.transcript.has_value()) << c.name << ": " << common::error_chain(e);
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
            const std::string chain = common::error_chain(e);
            // With no cause, the chain is the error text alone, which shows no other exception was
            // wrapped.
            if (c.cause.empty()) {
                EXPECT_EQ(chain, c.error) << c.name;
            } else {
                EXPECT_NE(chain.find(c.cause), std::string::npos) << c.name << ": " << chain;
            }
        }
    }
    // No row carries usage, so the cache must still be empty after all of them.
    EXPECT_EQ(cache.snapshot(), std::nullopt);
}

// Usage is written to the cache even when the status then raises, and only a readable usage
// replaces a stored one.
TEST_F(CloudClient, UsageIsStoredBeforeTheStatusIsJudged) {
    // A 429 with limit_reached and full usage raises LimitReached with the fixed sentence about
    // downloading an on-device model.
    fake.script(route, answer(429, std::string(R"({"error":"limit_reached","usage":)") + usage_json + "}"));
    try {
        ultra::read_cloud_reply(http, request(), cache);
        ADD_FAILURE() << "a 429 answered";
    } catch (const common::LimitReached& e) {
        EXPECT_STREQ(e.what(),
                     "Quillora Ultra limit reached for now. Download an on-device model in Models to keep dictating.");
    }
    // The usage from the refused answer was stored before LimitReached was thrown.
    EXPECT_EQ(cache.snapshot(), limited_status());

    // A later answer without usage, or with a usage that does not read, keeps it.
    fake.script(route, answer(200, R"({"transcript":"a"})"));
    // Queued behind the 200, so the second call gets this 500. Its usage lacks the counts and does
    // not read, so the call fails and the snapshot stays as it was.
    fake.script(route, answer(500, R"({"usage":{"available":true},"message":"x"})"));
    EXPECT_EQ(ultra::read_cloud_reply(http, request(), cache).transcript, "a");
    EXPECT_THROW(ultra::read_cloud_reply(http, request(), cache), std::runtime_error);
    EXPECT_EQ(cache.snapshot(), limited_status());

    // A success that carries usage replaces it.
    fake.script(route, answer(200, R"({"transcript":"b","usage":{"window_used_secs":1,"window_limit_secs":2,)"
                              R"("period_used_secs":3,"period_limit_secs":4,"available":true,"available_at":null}})"));
    // Here available_at is null, which reads as nullopt, matching the Status built below.
    EXPECT_EQ(ultra::read_cloud_reply(http, request(), cache).transcript, "b");
    // The extra parentheses keep the commas of the braced initializer from splitting the macro's
    // arguments.
    EXPECT_EQ(cache.snapshot(), (usage::Status{1, 2, 3, 4, true, std::nullopt}));
}

// A body cut short after a success status: the words are lost, so the call
// fails like a lost connection instead of answering an empty transcript.
TEST_F(CloudClient, SuccessWithABodyCutShortFails) {
    // The fake stops after 10 bytes, so the body ends partway through the JSON key and never
    // closes.
    ScriptedAnswer cut = answer(200, R"({"transcript":"hello there"})");
    cut.cut_after = 10;
    fake.script(route, cut);
    try {
        ultra::read_cloud_reply(http, request(), cache);
        ADD_FAILURE() << "answered";
    } catch (const common::TransportError& e) {
        EXPECT_STREQ(e.what(), "Can't reach Quillora Ultra. Check your internet connection.");
        EXPECT_NE(common::error_chain(e), e.what());  // the client's error is the cause
    }
}

// Answers past the 4 MiB limit are stopped there and read as unreadable; a
// head cut short is no answer at all.
TEST_F(CloudClient, OversizedAnswersAreUnreadableAndACutHeadIsUnreachable) {
    // 4u << 20 is 4194304 bytes, the limit quoted in the failure texts below.
    ASSERT_EQ(request().max_body_bytes, 4u << 20);
    const std::string reply = R"({"transcript":"hi"})";
    // Pads the JSON with spaces to exactly 4194304 bytes. Trailing whitespace is allowed, so this
    // still reads as transcript hi, which shows that the limit itself is accepted.
    const std::string padded = reply + std::string((4 << 20) - reply.size(), ' ');
    fake.script(route, answer(200, padded));
    EXPECT_EQ(ultra::read_cloud_reply(http, request(), cache).transcript, "hi");

    // One byte over the limit, queued for the first two rows below. The 200 is stopped at the
    // limit and reads as unreadable, while the 500 falls back to the generic status text.
    fake.script(route, answer(200, padded + " "));
    fake.script(route, answer(500, padded + " "));
    // The head has no Content-Length, and the expected chain shows that only the size limit ends
    // the read.
    test::RawServer endless(test::endless_answer("HTTP/1.1 200 OK\r\n\r\n[", std::string(65536, '[')));
    // Sends a head that stops in the middle of a header line, then returns, so the connection ends
    // inside the head.
    test::RawServer cut_head([](test::RawConnection& c) {
        c.read_request();
        c.send("HTTP/1.1 200 OK\r\nContent-Type: appl");
    });
    // Builds a request with an empty WAV, aimed at one of the raw servers.
    auto to = [&](const test::RawServer& server) {
        return transcription_request({server.url(), FakeBackend::publishable_key}, "at-test", encode_wav({}), "hi-IN");
    };
    const std::pair<common::HttpRequest, std::string> cases[] = {
        {request(), std::string(unreadable_answer) + ": the answer is larger than 4194304 bytes"},
        {request(), "Quillora Ultra error (500 Internal Server Error)"},
        {to(endless), std::string(unreadable_answer) + ": the answer is larger than 4194304 bytes"},
        {to(cut_head), "Can't reach Quillora Ultra. Check your internet connection.: "
                       "the connection ended inside the answer's head"},
    };
    // error_chain joins each error's text to its cause with ": ", as the expected chains show.
    for (const auto& [req, chain] : cases) {
        try {
            ultra::read_cloud_reply(http, req, cache);
            ADD_FAILURE() << chain << ": answered";
        } catch (const std::exception& e) {
            EXPECT_EQ(common::error_chain(e), chain);
        }
    }
}

// Finds a loopback port with nothing listening. Binding to port 0 lets the kernel pick a free
// port, getsockname reads which one it picked, and closing the socket frees it, so connections
// there are refused.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there any more
    return ntohs(addr.sin_port);
}

// A refused connection raises TransportError and must leave an earlier snapshot untouched.
TEST_F(CloudClient, RefusedConnectionKeepsTheSnapshot) {
    cache.store(limited_status());
    const auth::BackendConfig nowhere{"http://127.0.0.1:" + std::to_string(closed_port()), FakeBackend::publishable_key};
    try {
        ultra::read_cloud_reply(http, transcription_request(nowhere, "t", encode_wav({}), "unknown"), cache);
        ADD_FAILURE() << "answered";
    } catch (const common::TransportError& e) {
        EXPECT_STREQ(e.what(), "Can't reach Quillora Ultra. Check your internet connection.");
        const std::string chain = common::error_chain(e);
        // The chain starts with the sentence and the separator, so the socket's own error is kept
        // as the cause.
        EXPECT_EQ(chain.rfind("Can't reach Quillora Ultra. Check your internet connection.: ", 0), 0u) << chain;
    }
    EXPECT_EQ(cache.snapshot(), limited_status());
}

// Prewarming sends a HEAD with neither apikey nor Authorization. The last two calls, to a closed
// port and to text that is not a URL, pass just by not throwing.
TEST_F(CloudClient, PrewarmSendsABareHeadAndNeverFails) {
    prewarm_cloud(http, usage::transcribe_url(backend()));
    const auto sent = fake.requests_to("HEAD /functions/v1/transcribe");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].has_header("apikey"));
    EXPECT_FALSE(sent[0].has_header("Authorization"));

    prewarm_cloud(http, "http://127.0.0.1:" + std::to_string(closed_port()) + "/functions/v1/transcribe");
    prewarm_cloud(http, "not a url");
}

}  // namespace
}  // namespace quillora::ultra
