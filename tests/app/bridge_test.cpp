/*
 * Tests the bridge that turns one page message into one reply text through the command table. A
 * message names its command in cmd and may carry object args. The reply is {"value": ...} holding
 * the command's JSON answer, or {"error": ...} holding a message. Every case checked here gets
 * exactly one reply, including a command that answers several times and one that never answers. An
 * answer may also arrive later from another thread, and registering a name twice keeps the later
 * handler.
 */
#include "app/commands/bridge.h"
#include "app/commands/dispatcher.h"

#include "common/json.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillora::app {
namespace {

// Collects the reply texts a page would receive, in order.
struct Replies {
    // Guards texts because a deferred reply can be pushed from a worker thread.
    std::mutex m;
    std::vector<std::string> texts;
    std::function<void(std::string)> sink() {
        return [this](std::string t) {
            std::lock_guard lock(m);
            texts.push_back(std::move(t));
        };
    }
};

// One command for each answer shape: echo returns args.text or null, fail throws a nested error,
// drops never answers, and twice answers three times.
void add_test_commands(CommandTable& table) {
    table.add_sync("echo", [](const common::JsonValue& args) {
        const common::JsonValue* text = args.find("text");
        return text ? common::to_json(*text) : std::string("null");
    });
    table.add_sync("nothing", [](const common::JsonValue&) { return std::string("null"); });
    table.add_sync("fail", [](const common::JsonValue&) -> std::string {
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            // The nested cause "disk full" must not appear in the reply; only this outer message
            // does.
            std::throw_with_nested(std::runtime_error("Could not save \"settings\" \u2013 try again"));
        }
    });
    // The responder is dropped without an answer, which produces the "ended without an answer"
    // error.
    table.add("drops", [](const common::JsonValue&, Responder) {});
    table.add("twice", [](const common::JsonValue&, Responder r) {
        r.resolve("1");
        // Only the first answer counts; the second resolve and the reject change nothing.
        r.resolve("2");
        r.reject("late");
    });
}

TEST(PageBridge, MessagesAnswerAsValueOrErrorText) {
    CommandTable table;
    add_test_commands(table);
    const std::pair<const char*, const char*> cases[] = {
        {R"({"cmd":"echo","args":{"text":"a \"b\" </script>"}})", R"({"value":"a \"b\" </script>"})"},
        {R"({"cmd":"nothing"})", R"({"value":null})"},
        {R"({"cmd":"nothing","args":{},"extra":1})", R"({"value":null})"},
        // The error's own message, without its causes.
        {R"({"cmd":"fail","args":{}})", "{\"error\":\"Could not save \\\"settings\\\" \u2013 try again\"}"},
        {R"({"cmd":"no_such","args":{}})", R"({"error":"command no_such not found"})"},
        {R"({"cmd":"drops","args":{}})", R"({"error":"The command ended without an answer"})"},
        {R"({"cmd":"twice","args":{}})", R"({"value":1})"},
        {R"({"cmd":5})", R"({"error":"invalid command message: no command name"})"},
        {R"(["echo"])", R"({"error":"invalid command message: no command name"})"},
        {R"({"cmd":"echo","args":[1]})", R"({"error":"invalid command message: the arguments are not an object"})"},
    };
    for (auto [message, expected] : cases) {
        SCOPED_TRACE(message);
        Replies replies;
        dispatch_page_message(table, message, replies.sink());
        ASSERT_EQ(replies.texts.size(), 1u);
        EXPECT_EQ(replies.texts[0], expected);
    }
}

TEST(PageBridge, UnreadableMessageIsAnsweredWithAnError) {
    CommandTable table;
    add_test_commands(table);
    Replies replies;
    // Cut-off JSON still gets a single error reply; only its prefix is checked, not the parser's
    // detail.
    dispatch_page_message(table, "{\"cmd\":\"echo\",", replies.sink());
    ASSERT_EQ(replies.texts.size(), 1u);
    common::JsonValue reply = common::parse_json(replies.texts[0]);
    ASSERT_NE(reply.find("error"), nullptr);
    EXPECT_TRUE(reply.find("error")->as_string().starts_with("invalid command message: "));
}

TEST(PageBridge, DeferredAnswerArrivesFromAnotherThreadAfterLaterSyncAnswers) {
    CommandTable table;
    add_test_commands(table);
    std::optional<Responder> held;
    // The handler keeps a copy of its responder, so the command is still unanswered when dispatch
    // returns.
    table.add("later", [&](const common::JsonValue&, Responder r) { held = r; });

    Replies replies;
    dispatch_page_message(table, R"({"cmd":"later","args":{}})", replies.sink());
    dispatch_page_message(table, R"({"cmd":"echo","args":{"text":"first"}})", replies.sink());
    ASSERT_TRUE(held.has_value());
    // The worker holds its own copy, so after held is reset the reply comes from this resolve,
    // later than echo's immediate one.
    std::thread worker([r = *held] { r.resolve(R"({"n":42})"); });
    held.reset();
    worker.join();
    EXPECT_EQ(replies.texts, (std::vector<std::string>{R"({"value":"first"})", R"({"value":{"n":42}})"}));
}

TEST(CommandTable, RegistrationReplacesAndReportsNames) {
    CommandTable table;
    EXPECT_FALSE(table.contains("app_info"));
    table.add_sync("app_info", [](const common::JsonValue&) { return std::string("1"); });
    // The second registration replaces the first, so dispatch answers "2".
    table.add_sync("app_info", [](const common::JsonValue&) { return std::string("2"); });
    EXPECT_TRUE(table.contains("app_info"));
    std::string answer;
    table.dispatch("app_info", common::JsonValue::make_object(), Responder([&](bool ok, std::string t) {
                       EXPECT_TRUE(ok);
                       answer = t;
                   }));
    EXPECT_EQ(answer, "2");
}

}  // namespace
}  // namespace quillora::app
