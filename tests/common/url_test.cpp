// Web addresses read as browsers read them, and form encoding both ways.

#include "common/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillora::common {
namespace {

TEST(WebUrl, CallbackTargetsReadAsBrowsersDo) {
    struct Case {
        const char* target;
        const char* path;  // nullptr: does not parse
        const char* query;
    };
    const Case cases[] = {
        {"/auth/callback?code=x", "/auth/callback", "code=x"},
        {"/auth/./callback", "/auth/callback", nullptr},
        {"/auth/x/../callback", "/auth/callback", nullptr},
        {"/auth/%2e%2E/auth/callback", "/auth/callback", nullptr},
        {"/auth/callback/..", "/auth/", nullptr},
        {"/..", "/", nullptr},
        {"\\auth\\callback", "/auth/callback", nullptr},
        {":47821/auth/callback", "/auth/callback", nullptr},
        {"/auth%2Fcallback", "/auth%2Fcallback", nullptr},
        {"/auth/callback%3Fcode=x", "/auth/callback%3Fcode=x", nullptr},
        {"/auth/callback#x?code=y", "/auth/callback", nullptr},
        {"/\xc3\xa9{}", "/%C3%A9%7B%7D", nullptr},
        {"/auth/callback?a=\"'<>", "/auth/callback", "a=%22%27%3C%3E"},
        {"", "/", nullptr},
        {"?code=x", "/", "code=x"},
        {"@", nullptr, nullptr},
        {":99999/", nullptr, nullptr},
        {":8x/", nullptr, nullptr},
        {".5/auth/callback", nullptr, nullptr},  // 127.0.0.1.5 is no IPv4 address
        {"%/auth/callback", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_web_url(std::string("http://127.0.0.1") + c.target);
        if (c.path == nullptr) {
            // A failed parse carries no url and a non-empty error text.
            EXPECT_FALSE(parsed.url) << c.target;
            EXPECT_FALSE(parsed.error.empty()) << c.target;
            continue;
        }
        ASSERT_TRUE(parsed.url) << c.target << ": " << parsed.error;
        EXPECT_EQ(parsed.url->path_text(), c.path) << c.target;
        // A case with a null query only checks the path; whether the query is absent is not
        // tested.
        if (c.query) {
            EXPECT_EQ(parsed.url->query.value_or("<none>"), c.query) << c.target;
        }
    }

    // Scheme and host are lowercased, and default ports drop out even with leading zeros, as in
    // 0443. 0x7f.1 reads as 127 followed by 1 filling the last 24 bits, giving 127.0.0.1. Only the
    // last '@' ends userinfo, so the earlier one is encoded. IPv6 is compressed, and a non-ASCII
    // host becomes punycode.
    const std::pair<const char*, const char*> hosts[] = {
        {"HTTP://Example.COM:80/a", "http://example.com/a"},
        {"https://h:0443", "https://h/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://user:p@ss@h:8080/", "http://user:p%40ss@h:8080/"},
        {"http://[0:0::1]:9/", "http://[::1]:9/"},
        {"http://b\xc3\xbc" "cher.example/", "http://xn--bcher-kva.example/"},
    };
    for (auto [in, href] : hosts) {
        const auto parsed = parse_web_url(in);
        ASSERT_TRUE(parsed.url) << in << ": " << parsed.error;
        EXPECT_EQ(parsed.url->href(), href);
    }
}

TEST(FormUrlencoded, DecodingRules) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Empty pieces between '&' are skipped, and a piece without '=' gets an empty value. Only the
    // first '=' splits a piece. '+' becomes a space before percent decoding, so %2B stays a plus.
    // A malformed escape is kept as typed, and decoded bytes that are not well-formed UTF-8 are
    // replaced with U+FFFD.
    EXPECT_EQ(form_urldecode("a=1&&b&=x&c=%ZZ&d=%C3%28&e=1=2&%41+%2B=+"),
              (Pairs{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "%ZZ"}, {"d", "\xef\xbf\xbd("}, {"e", "1=2"},
                     {"A +", " "}}));
    // Letters, digits and *-._ stay as they are and space becomes '+'. Everything else, '~'
    // included, is percent-encoded as UTF-8 bytes in uppercase hex.
    EXPECT_EQ(form_urlencode("aZ09*-._ ~:/\xc3\xa9"), "aZ09*-._+%7E%3A%2F%C3%A9");
}

}  // namespace
}  // namespace quillora::common
