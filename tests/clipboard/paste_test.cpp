/*
 * Tests the Paster, which saves the user's clipboard text, places the dictation, presses Ctrl+V
 * and later puts the saved text back. Both fakes append every call to one shared log, so each test
 * compares the exact order of reads, sets, sleeps, key events and restores. The fixture's options
 * log sleeps instead of sleeping and queue restore jobs, which tests run by hand to stand for time
 * passing. The fake clipboard refuses a restore unless it still holds the text that was placed,
 * which is how a later copy by anyone survives.
 */
#include "clipboard/paste.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <stdexcept>

namespace quillora::clipboard {
namespace {

using Log = std::vector<std::string>;

// A clipboard that holds a text, nothing, or data that is not text, put there
// by us or by someone else, and writes every operation to the shared log.
class FakeClipboard : public platform::Clipboard {
public:
    explicit FakeClipboard(Log& log) : log_(log) {}
    enum class Content { text, empty, image };
    Content content = Content::empty;
    std::string text;
    bool ours = false;  // placed by set_text or restore_text
    bool fail_read = false;
    bool fail_set = false;

    std::string read_text() override {
        log_.push_back("read");
        // A failed read stands for a clipboard held by another program; the paste must treat it
        // like one without text.
        if (fail_read) throw platform::ClipboardError(platform::clipboard_held_text);
        // Empty and image content both raise the same no-text error.
        if (content != Content::text) throw platform::ClipboardError(platform::clipboard_no_text_text);
        return text;
    }
    void set_text(std::string_view t) override {
        if (fail_set) {
            log_.push_back("set failed");
            throw platform::ClipboardError(platform::clipboard_set_failed_text);
        }
        log_.push_back("set " + std::string(t));
        content = Content::text;
        text = t;
        ours = true;
    }
    void restore_text(std::string_view placed, std::optional<std::string_view> saved) override {
        // Refuses unless the clipboard still holds exactly the placed text and it was put there by
        // set_text or restore_text, so a later copy is kept even when its text differs by nothing
        // but its owner.
        if (!ours || content != Content::text || text != placed) {
            log_.push_back("restore over " + std::string(placed) + " refused");
            return;
        }
        log_.push_back("restore " + (saved ? std::string(*saved) : "nothing"));
        content = saved ? Content::text : Content::empty;
        text = saved.value_or("");
    }
    // Any call fails the test, as pasting never hands a copy over.
    void take_over(std::string, std::uint32_t) override { ADD_FAILURE() << "the paste takes nothing over"; }

private:
    Log& log_;
};

class FakeKeys : public platform::KeySender {
public:
    explicit FakeKeys(Log& log) : log_(log) {}
    bool fail = false;
    void key_down(platform::SentKey k) override { record("down", k); }
    void key_up(platform::SentKey k) override { record("up", k); }

private:
    void record(const char* what, platform::SentKey k) {
        // Indexed by the SentKey value, so the names must follow that enum's order.
        static const char* names[] = {"RightCtrl", "Ctrl", "V", "RightAlt", "RightSuper"};
        log_.push_back(std::string(what) + " " + names[static_cast<int>(k)]);
        // The throw comes after logging, so a refused key still appears in the log.
        if (fail) throw std::runtime_error("BadAccess");
    }
    Log& log_;
};

// A dictation key still held is let go, Right Alt and right Super only once
// Ctrl is down.
const Log ctrl_v = {"up RightCtrl", "down Ctrl", "up RightAlt", "up RightSuper", "down V", "up V", "up Ctrl"};

Log concat(std::initializer_list<Log> parts) {
    Log out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sleeps are logged, not slept; restore threads are queued and run when the
// test says their time has come.
struct PasteFixture : ::testing::Test {
    Log log;
    // The fakes hold a reference to log, which is declared first and therefore built before them;
    // paster likewise comes after clipboard and keys.
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>(log);
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>(log);
    std::deque<std::function<void()>> restores;
    // The first option replaces sleeping with a log entry; the second takes each restore job
    // instead of starting a thread.
    Paster paster{clipboard, keys,
                  Paster::Options{[this](std::chrono::milliseconds d) { log.push_back("sleep " + std::to_string(d.count())); },
                                  [this](std::function<void()> job) { restores.push_back(std::move(job)); }}};

    void run_next_restore() {
        ASSERT_FALSE(restores.empty());
        // Jobs run in the order queued, so the first paste's restore runs first.
        auto job = std::move(restores.front());
        restores.pop_front();
        job();
    }
    // `t` copied in another application, or taken over from a page.
    void user_has_text(std::string t, bool taken_over_from_a_page = false) {
        clipboard->content = FakeClipboard::Content::text;
        clipboard->text = std::move(t);
        // A copy taken over from a page counts as ours, yet its text differs from the dictation,
        // so a restore still refuses it.
        clipboard->ours = taken_over_from_a_page;
    }
};

TEST_F(PasteFixture, SetsTextWaitsPressesCtrlVAndRestoresAfter400ms) {
    user_has_text("user's own text");
    paster.paste_text("héllo\nwörld ");

    // The user's text is read before being overwritten, and the keys are sent only after a 25 ms
    // pause.
    EXPECT_EQ(log, concat({{"read", "set héllo\nwörld ", "sleep 25"}, ctrl_v}));
    EXPECT_EQ(paster.generation(), 1u);
    EXPECT_EQ(paster.saved(), (SavedClipboard{SavedClipboard::Kind::text, "user's own text"}));
    ASSERT_EQ(restores.size(), 1u);

    log.clear();
    run_next_restore();
    // The restore job first waits 400 ms, then puts the saved text back and clears saved.
    EXPECT_EQ(log, (Log{"sleep 400", "restore user's own text"}));
    EXPECT_EQ(paster.saved().kind, SavedClipboard::Kind::nothing_pending);
}

TEST_F(PasteFixture, TwoPastesInABurstRestoreTheUsersTextOnce) {
    user_has_text("original");
    paster.paste_text("first");
    // 200 ms later, before the first restore fires: the clipboard still
    // holds the first dictation, so the content from before it is kept.
    paster.paste_text("second");
    // The second paste reads "first", yet the saved text stays "original" because the clipboard
    // still held the pending dictation.
    EXPECT_EQ(log, concat({{"read", "set first", "sleep 25"}, ctrl_v, {"read", "set second", "sleep 25"}, ctrl_v}));

    log.clear();
    // A newer paste has happened, so this job only sleeps and leaves the clipboard alone.
    run_next_restore();  // at 400 ms: the second paste owns the restore
    EXPECT_EQ(log, (Log{"sleep 400"}));
    EXPECT_EQ(clipboard->text, "second");

    run_next_restore();  // at 600 ms
    // log was not cleared, so both jobs' sleeps appear.
    EXPECT_EQ(log, (Log{"sleep 400", "sleep 400", "restore original"}));
    EXPECT_EQ(clipboard->text, "original");
}

// Whoever copied during the 400 ms, in a page of ours or in another
// application, keeps the copy: the restore acts only over the dictation. In
// a burst, the copy between two pastes is what the last restore gives back.
TEST_F(PasteFixture, ACopyAfterThePasteStays) {
    // Each pass queues three restores and runs all three, so the second pass starts with an empty
    // queue.
    for (const bool from_a_page : {false, true}) {
        SCOPED_TRACE(from_a_page ? "a page's copy" : "another application's copy");
        user_has_text("original");
        paster.paste_text("dictated");
        user_has_text("copied after", from_a_page);
        log.clear();
        run_next_restore();
        EXPECT_EQ(log, (Log{"sleep 400", "restore over dictated refused"}));
        EXPECT_EQ(clipboard->text, "copied after");
        EXPECT_EQ(paster.saved().kind, SavedClipboard::Kind::nothing_pending);

        user_has_text("original");
        paster.paste_text("first");
        // The second paste reads this copy, not a dictation, so it becomes the text to restore.
        user_has_text("copied between", from_a_page);
        paster.paste_text("second");
        run_next_restore();
        run_next_restore();
        // The last restore puts back the copy made between the pastes, not "original".
        EXPECT_EQ(clipboard->text, "copied between");
    }
}

TEST_F(PasteFixture, ClipboardWithoutReadableTextIsRestoredAsEmpty) {
    struct Case {
        const char* what;
        FakeClipboard::Content content;
        bool fail_read;
    };
    for (const Case& c : {Case{"empty", FakeClipboard::Content::empty, false},
                          Case{"an image only", FakeClipboard::Content::image, false},
                          Case{"held by another program", FakeClipboard::Content::text, true}}) {
        clipboard->content = c.content;
        clipboard->text = "unreachable";
        clipboard->fail_read = c.fail_read;
        paster.paste_text("dictated");
        // Reset so the restore and the next case start from a readable clipboard.
        clipboard->fail_read = false;
        log.clear();
        run_next_restore();
        EXPECT_EQ(log, (Log{"sleep 400", "restore nothing"})) << c.what;
        // Restoring nothing leaves the clipboard empty, whatever it held before.
        EXPECT_EQ(clipboard->content, FakeClipboard::Content::empty) << c.what;
    }
}

TEST_F(PasteFixture, FailedSetAnswersItsErrorAndSendsNothing) {
    user_has_text("original");
    clipboard->fail_set = true;
    try {
        paster.paste_text("dictated");
        FAIL() << "paste_text succeeded";
    } catch (const platform::ClipboardError& e) {
        EXPECT_STREQ(e.what(),
                     "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
    }
    // After a failed set no pause or key is sent, generation stays 0, no restore is queued and
    // saved is reset.
    EXPECT_EQ(log, (Log{"read", "set failed"}));
    EXPECT_EQ(paster.generation(), 0u);
    EXPECT_TRUE(restores.empty());
    EXPECT_EQ(paster.saved().kind, SavedClipboard::Kind::nothing_pending);
}

TEST_F(PasteFixture, FailedSetDuringAPendingRestoreKeepsTheUsersText) {
    user_has_text("original");
    paster.paste_text("first");
    clipboard->fail_set = true;
    EXPECT_THROW(paster.paste_text("second"), platform::ClipboardError);
    clipboard->fail_set = false;
    // The failed second paste leaves generation at 1 and the first restore queued.
    EXPECT_EQ(paster.generation(), 1u);
    ASSERT_EQ(restores.size(), 1u);

    run_next_restore();  // the first paste's restore still acts
    // The clipboard still holds "first", so the first paste's restore acts and brings back
    // "original".
    EXPECT_EQ(clipboard->text, "original");
}

TEST_F(PasteFixture, RefusedKeysDoNotFailThePaste) {
    user_has_text("original");
    keys->fail = true;
    paster.paste_text("dictated");
    // Every key throws, yet the full sequence is still sent and the paste succeeds.
    EXPECT_EQ(log, concat({{"read", "set dictated", "sleep 25"}, ctrl_v}));
    EXPECT_EQ(paster.generation(), 1u);
    run_next_restore();
    EXPECT_EQ(clipboard->text, "original");
}

TEST(Paste, RestoreOutlivesThePasterAndRealDelaysAreKept) {
    Log log;
    auto clipboard = std::make_shared<FakeClipboard>(log);
    auto keys = std::make_shared<FakeKeys>(log);
    std::function<void()> job;
    {
        // An empty sleep option makes the paster really sleep, keys_delay before the keys and
        // restore_delay in the restore job.
        Paster paster(clipboard, keys, Paster::Options{{}, [&](std::function<void()> j) { job = std::move(j); }});
        clipboard->content = FakeClipboard::Content::text;
        clipboard->text = "original";
        const auto start = std::chrono::steady_clock::now();
        paster.paste_text("x");
        EXPECT_GE(std::chrono::steady_clock::now() - start, keys_delay);
    }
    const auto start = std::chrono::steady_clock::now();
    // The job runs after the Paster is destroyed and must still wait restore_delay and put
    // "original" back.
    job();
    EXPECT_GE(std::chrono::steady_clock::now() - start, restore_delay);
    EXPECT_EQ(clipboard->text, "original");
}

}  // namespace
}  // namespace quillora::clipboard
