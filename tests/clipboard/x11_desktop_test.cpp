// The clipboard and key layers against a real X server, and a whole paste
// into a focused window.

#include "clipboard/paste.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "platform/linux/x11/x11_key_sender.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardError;
using platform::x11::X11Clipboard;
using Offer = test::TestEditor::Offer;

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
    }
};

// The text `read_text` answers, or the error's message.
std::string read_or_error(platform::Clipboard& clipboard) {
    try {
        return "text: " + clipboard.read_text();
    } catch (const ClipboardError& e) {
        return std::string("error: ") + e.what();
    }
}

// Polls until the clipboard offers `expected` as UTF8_STRING.
bool clipboard_becomes(const std::string& expected, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto a = test::request_clipboard("UTF8_STRING");
        if (a && a->data == expected) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(X11Desktop, ReadsWhatAnotherOwnerOffers) {
    const std::string big(300 * 1024, 'x');
    struct Case {
        const char* what;
        Offer offer;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"UTF-8 text", Offer::utf8_text, "héllo ✓", "text: héllo ✓"},
        {"cut at the first NUL", Offer::utf8_text, std::string("abc\0def", 7), "text: abc"},
        {"invalid UTF-8", Offer::utf8_text, "bad \xff", "error: The clipboard holds no text."},
        {"Latin-1 only", Offer::latin1_only, "caf\xe9", "text: café"},
        {"an image only", Offer::image_only, "", "error: The clipboard holds no text."},
        {"in pieces", Offer::incremental, big, "text: " + big},
        {"an owner that never answers", Offer::silent, "",
         "error: The native clipboard is not accessible due to being held by another party."},
    };
    // Generous: a loaded test machine may be slow to answer; only the silent
    // owner waits it out.
    X11Clipboard clipboard("", 1000ms);
    test::TestEditor other;
    for (const auto& c : cases) {
        other.own_clipboard(c.offer, c.text);
        const std::string got = read_or_error(clipboard);
        EXPECT_EQ(got.substr(0, 200), c.expected.substr(0, 200)) << c.what;
        EXPECT_EQ(got.size(), c.expected.size()) << c.what;
    }
}

TEST_F(X11Desktop, OthersReadWhatWeSetAndARestoreActsOnlyOverIt) {
    X11Clipboard clipboard;
    clipboard.set_text("dictated ✓ é");

    auto utf8 = test::request_clipboard("UTF8_STRING");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->type, "UTF8_STRING");
    EXPECT_EQ(utf8->data, "dictated ✓ é");
    auto latin1 = test::request_clipboard("STRING");
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->type, "STRING");
    EXPECT_EQ(latin1->data, "dictated ? \xe9");
    auto text = test::request_clipboard("TEXT");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data, "dictated ✓ é");
    auto targets = test::request_clipboard("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->type, "ATOM");
    EXPECT_FALSE(test::request_clipboard("image/png"));
    EXPECT_EQ(read_or_error(clipboard), "text: dictated ✓ é");

    // Over our own text a restore acts; over another text it does nothing.
    clipboard.restore_text("another text", "wrong");
    EXPECT_EQ(read_or_error(clipboard), "text: dictated ✓ é");
    clipboard.restore_text("dictated ✓ é", "the user's");
    EXPECT_EQ(read_or_error(clipboard), "text: the user's");
    auto restored = test::request_clipboard("UTF8_STRING");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->data, "the user's");

    // Another application copies: our text is gone, and neither putting a
    // text back nor emptying touches theirs.
    {
        test::TestEditor other;
        other.own_clipboard(Offer::utf8_text, "theirs");
        EXPECT_EQ(read_or_error(clipboard), "text: theirs");
        clipboard.restore_text("the user's", "again");
        clipboard.restore_text("the user's", std::nullopt);
        EXPECT_EQ(read_or_error(clipboard), "text: theirs");

        // Our own again, and emptied: nobody owns the clipboard.
        clipboard.set_text("dictated");
        clipboard.restore_text("dictated", std::nullopt);
        EXPECT_TRUE(test::clipboard_unowned());
        EXPECT_EQ(read_or_error(clipboard), "error: The clipboard holds no text.");
        // Once more, after the server's word that we gave it up: still ours.
        clipboard.set_text("dictated again");
        EXPECT_EQ(read_or_error(clipboard), "text: dictated again");
        auto again = test::request_clipboard("UTF8_STRING");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data, "dictated again");
    }
}

// A copy of a window of this program is taken over with the stamp of that
// copy (the test editor plays the window, and closes once it has handed its
// copy over): a later copy by anyone, our own set_text among them, stays.
// take_over returns at once; a read after it runs after it.
TEST_F(X11Desktop, TakesOverACopyUnlessANewerOneCame) {
    enum class Newer { none, another_application, us };
    struct Case {
        const char* what;
        Newer newer;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing newer", Newer::none, "the window's copy"},
        {"another application copied after it", Newer::another_application, "the later copy"},
        {"we set a text after it", Newer::us, "the later copy"},
    };
    X11Clipboard clipboard;
    test::TestEditor other;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            test::TestEditor window;
            const unsigned long copied_at = window.own_clipboard(Offer::utf8_text, "the window's copy");
            if (c.newer == Newer::another_application) {
                // A copy in the same millisecond would not be a later one.
                while (other.own_clipboard(Offer::utf8_text, "the later copy") == copied_at) {
                }
            } else if (c.newer == Newer::us) {
                clipboard.set_text("the later copy");
            }
            clipboard.take_over("the window's copy", static_cast<std::uint32_t>(copied_at));
            EXPECT_EQ(read_or_error(clipboard), "text: " + c.expected);
        }
        auto seen = test::request_clipboard("UTF8_STRING");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->data, c.expected);
    }

    // Copies in quick succession (a millisecond apart at least, as the stamps
    // tell them apart), each handed over at once: the last stays, and none
    // older comes back over it.
    {
        test::TestEditor window;
        unsigned long at = 0;
        for (int i = 1; i <= 20; ++i) {
            const unsigned long before = at;
            while ((at = window.own_clipboard(Offer::utf8_text, "copy " + std::to_string(i))) == before) {
            }
            clipboard.take_over("copy " + std::to_string(i), static_cast<std::uint32_t>(at));
        }
        EXPECT_EQ(read_or_error(clipboard), "text: copy 20");
    }
    auto seen = test::request_clipboard("UTF8_STRING");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data, "copy 20");
}

// Holds the restore (with its real 400 ms wait) back until the test window
// has pasted, so that a slow test machine cannot restore before the window
// asked for the text.
class RestoreAfterPaste {
public:
    ~RestoreAfterPaste() {
        if (thread_.joinable()) thread_.join();
    }
    clipboard::Paster::Options options() {
        return {{}, [this](std::function<void()> job) { job_ = std::move(job); }};
    }
    void start() {
        ASSERT_TRUE(job_);
        thread_ = std::thread(std::move(job_));
    }

private:
    std::function<void()> job_;
    std::thread thread_;
};

TEST_F(X11Desktop, PastesIntoTheFocusedWindowAndRestoresTheOtherOwnersText) {
    test::TestEditor editor;
    editor.own_clipboard(Offer::utf8_text, "the user's own text");
    editor.focus();

    RestoreAfterPaste restore;
    clipboard::Paster paster(std::make_shared<X11Clipboard>(), std::make_shared<platform::x11::X11KeySender>(),
                             restore.options());
    paster.paste_text("dictated words ✓");

    EXPECT_EQ(editor.wait_pasted(3s), "dictated words ✓");
    EXPECT_FALSE(test::control_held());  // no Ctrl left pressed for the user's next keys
    restore.start();
    EXPECT_TRUE(clipboard_becomes("the user's own text", 3s));
}

// A press ends a hands-free recording, so the dictation key may still be held
// when the text is pasted: with Right Alt or right Super down, Ctrl+V would
// not paste.
TEST_F(X11Desktop, PastesWhileADictationKeyIsStillHeld) {
    platform::x11::X11KeySender keys;
    // One paster: each paste supersedes the last one's restore.
    clipboard::Paster paster(std::make_shared<X11Clipboard>(), std::make_shared<platform::x11::X11KeySender>());
    for (const auto key : {platform::SentKey::right_control, platform::SentKey::right_alt,
                           platform::SentKey::right_super}) {
        SCOPED_TRACE(static_cast<int>(key));
        test::TestEditor editor;
        editor.focus();
        keys.key_down(key);
        paster.paste_text("held and pasted");
        EXPECT_EQ(editor.wait_pasted(3s), "held and pasted");
        keys.key_up(key);  // the user lets go
        EXPECT_FALSE(test::control_held());
    }
}

TEST_F(X11Desktop, PasteOverAnImageLeavesTheClipboardEmpty) {
    test::TestEditor editor;
    editor.own_clipboard(Offer::image_only);
    editor.focus();

    RestoreAfterPaste restore;
    clipboard::Paster paster(std::make_shared<X11Clipboard>(), std::make_shared<platform::x11::X11KeySender>(),
                             restore.options());
    paster.paste_text("dictated");

    EXPECT_EQ(editor.wait_pasted(3s), "dictated");
    restore.start();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!test::clipboard_unowned() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(test::clipboard_unowned());
}

}  // namespace
}  // namespace quillora
