/*
 * Checks the readers that take typed arguments out of a command's JSON arguments and the messages
 * they throw as InvalidArgs, each naming the command, the key and the fault. It then registers
 * handlers in a CommandTable with add_async and add_blocking on a Runtime, and dispatches to them
 * with a Responder that fulfils a promise. This shows that the answer, or the error's text,
 * arrives through that callback.
 */
#include "app/commands/command_args.h"

#include "common/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace quillora::app {
namespace {

using common::JsonValue;
using common::parse_json;

// Turns a call into the text of the InvalidArgs it throws, or "(no failure)" if it returns
// normally. Any other exception is not caught here and escapes to the test.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InvalidArgs& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(CommandArgs, ReadsArgumentsAndNamesTheFirstBadOne) {
    // 18446744073709551615 is 2^64 − 1, the largest u64, so it must be read without loss. The
    // unknown "extra" key is simply ignored.
    JsonValue args = parse_json(R"({"id":"base","enabled":true,"at":18446744073709551615,"extra":[1]})");
    EXPECT_EQ(arg_string(args, "download_model", "id"), "base");
    EXPECT_TRUE(arg_bool(args, "set_launch_at_login", "enabled"));
    EXPECT_EQ(arg_u64(args, "delete_dictation", "at"), 18446744073709551615ull);

    struct Case {
        const char* args;
        const char* expected;
    };
    // Lookups are case-sensitive, so "At" counts as missing, and an array in place of an object
    // also reads as a missing key. 1e3 is still refused as floating point, shown as 1000.0.
    const Case cases[] = {
        {R"({})", "invalid args `at` for command `delete_dictation`: command delete_dictation missing required key at"},
        {R"({"at":1.5})", "invalid args `at` for command `delete_dictation`: invalid type: floating point `1.5`, expected u64"},
        {R"({"at":-1})", "invalid args `at` for command `delete_dictation`: invalid value: integer `-1`, expected u64"},
        {R"({"at":1e3})", "invalid args `at` for command `delete_dictation`: invalid type: floating point `1000.0`, expected u64"},
        {R"({"at":"5"})", "invalid args `at` for command `delete_dictation`: invalid type: string \"5\", expected u64"},
        {R"({"At":5})", "invalid args `at` for command `delete_dictation`: command delete_dictation missing required key at"},
        {R"([5])", "invalid args `at` for command `delete_dictation`: command delete_dictation missing required key at"},
    };
    for (const auto& c : cases) {
        JsonValue a = parse_json(c.args);
        // Streaming c.args labels which case failed.
        EXPECT_EQ(failure_of([&] { arg_u64(a, "delete_dictation", "at"); }), c.expected) << c.args;
    }
    JsonValue null_id = parse_json(R"({"id":null})");
    EXPECT_EQ(failure_of([&] { arg_string(null_id, "delete_model", "id"); }),
              "invalid args `id` for command `delete_model`: invalid type: null, expected a string");
}

TEST(CommandArgs, OptionalTextIsNoneWhenAbsentOrNullAndRefusesOtherTypes) {
    // A missing key and an explicit null both read as no value; only a non-string value throws.
    EXPECT_EQ(arg_optional_string(parse_json("{}"), "stop_test_recording", "model"), std::nullopt);
    EXPECT_EQ(arg_optional_string(parse_json(R"({"model":null})"), "stop_test_recording", "model"), std::nullopt);
    EXPECT_EQ(arg_optional_string(parse_json(R"({"model":"small"})"), "stop_test_recording", "model"), "small");
    JsonValue bad = parse_json(R"({"model":3})");
    EXPECT_EQ(failure_of([&] { arg_optional_string(bad, "stop_test_recording", "model"); }),
              "invalid args `model` for command `stop_test_recording`: invalid type: integer `3`, expected a string");
}

TEST(CommandArgs, AsyncCommandsAnswerFromTheTaskWithTheErrorsOwnMessage) {
    common::Runtime runtime(2, 2);
    CommandTable table;
    add_async(table, runtime, "echo", [](const JsonValue& args) { return json_string(arg_string(args, "echo", "text")); });
    add_blocking(table, runtime, "nested", [](const JsonValue&) -> std::string {
        try {
            throw std::runtime_error("cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("Could not do it"));
        }
    });

    auto call = [&](std::string_view name, std::string args) {
        // The callback holds the promise by shared_ptr, so the promise stays alive for as long as
        // the responder does, whichever thread calls it.
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = promise->get_future();
        table.dispatch(name, parse_json(args), Responder([promise](bool ok, std::string text) {
                           promise->set_value({ok, std::move(text)});
                       }));
        // Fails the expectation when no answer arrives within 20 seconds.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    };
    // Success text is JSON, so the input a"b comes back quoted with its inner quote escaped.
    EXPECT_EQ(call("echo", R"({"text":"a\"b"})"), std::make_pair(true, std::string(R"("a\"b")")));
    EXPECT_EQ(call("echo", R"({"text":1})"),
              std::make_pair(false, std::string("invalid args `text` for command `echo`: invalid type: integer `1`, "
                                                "expected a string")));
    // Only the outermost exception's message is reported; the nested "cause" does not appear.
    EXPECT_EQ(call("nested", "{}"), std::make_pair(false, std::string("Could not do it")));
}

}  // namespace
}  // namespace quillora::app
