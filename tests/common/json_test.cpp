/*
 * Checks the JSON module's number formatting, parsing, writing and record reading against fixed
 * inputs and expected texts. Floats are written in their shortest form with '.0' kept on whole
 * numbers, and non-finite numbers become null. The parser keeps member order and duplicate keys,
 * and it rejects trailing bytes, broken input and deep nesting. Pretty output and escapes are
 * compared byte for byte, and RecordReader is checked for required, optional and aliased fields in
 * both object and array form.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillora::common {
namespace {

TEST(JsonNumbers, ShortestFloatText) {
    const std::pair<float, const char*> cases[] = {
        {1.5f, "1.5"},       {2.0f, "2.0"},         {3.0f, "3.0"},       {0.1f, "0.1"},
        {0.0f, "0.0"},       {-0.0f, "-0.0"},       {-0.5f, "-0.5"},     {1e20f, "1e20"},
        {1.5e-7f, "1.5e-7"}, {0.00012f, "0.00012"}, {123456.79f, "123456.79"}, {16777216.0f, "16777216.0"},
    };
    // Whole values keep a trailing '.0'. Very large or very small ones switch to exponent form
    // with no '+' and no leading zeros, so 1e20f reads "1e20".
    for (auto [value, text] : cases) EXPECT_EQ(format_f32(value), text);
    EXPECT_EQ(format_f64(0.1), "0.1");
    EXPECT_EQ(format_f64(1e16), "1e16");

    // NaN and infinity have no JSON text, so the writer puts null in their place.
    JsonWriter w;
    w.begin_array();
    w.f32(std::numeric_limits<float>::quiet_NaN());
    w.f64(-std::numeric_limits<double>::infinity());
    w.end_array();
    EXPECT_EQ(w.str(), "[null,null]");
}

TEST(JsonParse, KeepsOrderAndDuplicatesAndRefusesGarbage) {
    // The duplicate key b stays as two members in input order. -0 parses as floating rather than
    // as an integer, so its sign bit survives, and writing it back gives -0.0.
    JsonValue v = parse_json(R"( {"b":1,"a":-2,"b":[true,null,"x"],"c":-0} )");
    ASSERT_EQ(v.members().size(), 4u);
    EXPECT_EQ(v.members()[0].first, "b");
    EXPECT_EQ(v.members()[1].second.kind(), JsonValue::Kind::signed_int);
    EXPECT_EQ(v.members()[3].second.kind(), JsonValue::Kind::floating);
    EXPECT_TRUE(std::signbit(v.members()[3].second.as_double()));
    EXPECT_EQ(to_json(v), R"({"b":1,"a":-2,"b":[true,null,"x"],"c":-0.0})");

    // Each of these must throw: two top-level values, a trailing comma, an unclosed object, an
    // invalid byte inside a string, empty input and an unclosed array.
    for (const char* bad : {"{} {}", "[1,]", "{\"a\":1", "\"\xff\"", "", "[" /* unterminated */}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_json(bad), JsonError);
    }
    // The brackets balance, so only the depth of 200 nested arrays can make this fail.
    EXPECT_THROW(parse_json(std::string(200, '[') + std::string(200, ']')), JsonError);

    // A NUL byte after the value trails like anything else.
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL inside each std::string. Without it the literals would
    // stop at the NUL, and most of them would be valid JSON.
    for (const std::string& bad : {"[1]\0"s, "{\"hotkey\":\"fn\"}\0{\"hotkey\":"s, " \0[1]"s, "[1]\0 "s}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_THROW(parse_json(bad), JsonError);
    }
}

TEST(JsonWrite, PrettyLayoutAndEscapes) {
    JsonWriter w(true);
    w.begin_object();
    w.key("list");
    w.begin_array();
    w.end_array();
    w.key("obj");
    w.begin_object();
    w.key("k");
    w.string(std::string("\x01\x1f\b\f\t/\xC3\xA9", 8));
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.str(), "{\n  \"list\": [],\n  \"obj\": {\n    \"k\": \"\\u0001\\u001f\\b\\f\\t/\xC3\xA9\"\n  }\n}");
}

TEST(JsonRecord, FieldsAliasesAndArrayForm) {
    JsonValue obj = parse_json(R"({"x":1,"other":5,"second":2})");
    // Only first and y are listed as fields, and the alias map lets the key second fill first.
    // Keys x and other are passed over without an error.
    RecordReader r(obj, "struct R", {"first", "y"}, {{"second", "first"}});
    EXPECT_EQ(read_u32(r.require("first")), 2u);
    EXPECT_EQ(r.get("y"), nullptr);
    try {
        r.require("y");
        ADD_FAILURE();
    } catch (const JsonError& e) {
        EXPECT_STREQ(e.what(), "missing field `y`");
    }
    JsonValue arr = parse_json(R"([1,2,3])");
    // An array is read by position. Three elements against two fields throws, while four fields
    // against three elements leave the last field absent.
    EXPECT_THROW(RecordReader(arr, "struct R", {"a", "b"}), JsonError);
    RecordReader ra(arr, "struct R", {"a", "b", "c", "d"});
    EXPECT_EQ(read_u64(ra.require("c")), 3u);
    EXPECT_EQ(ra.get("d"), nullptr);
}

}  // namespace
}  // namespace quillora::common
