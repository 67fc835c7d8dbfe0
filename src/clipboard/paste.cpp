#include "clipboard/paste.h"

#include "common/log.h"

#include <thread>
#include <utility>

namespace quillora::clipboard {

namespace {

SavedClipboard read_current(platform::Clipboard& clipboard) {
    try {
        return {SavedClipboard::Kind::text, clipboard.read_text()};
    } catch (...) {
        // Unreadable counts as empty: the restore then empties the clipboard
        // rather than leaving the dictation on it.
        return {SavedClipboard::Kind::no_text, ""};
    }
}

template <class F>
void ignoring_failure(F&& f) {
    try {
        f();
    } catch (...) {
        // Used for key events and the restore, whose failures the paste ignores by design.
    }
}

}  // namespace

Paster::Paster(std::shared_ptr<platform::Clipboard> clipboard, std::shared_ptr<platform::KeySender> keys,
               Options options)
    : state_(std::make_shared<State>()) {
    if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!options.spawn) options.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    state_->clipboard = std::move(clipboard);
    state_->keys = std::move(keys);
    state_->options = std::move(options);
}

SavedClipboard Paster::saved() const {
    std::lock_guard lock(state_->saved_clipboard_lock);
    return state_->saved_clipboard;
}

void Paster::paste_text(std::string_view text) {
    State& s = *state_;

    // Keep the user's content. While an earlier paste's restore is pending,
    // the slot holds what the user had before that paste, and the clipboard
    // still that paste's dictation, unless the user has copied since: then
    // that newer copy is what to give back.
    SavedClipboard kept;
    bool kept_from_slot = false;
    {
        std::lock_guard lock(s.saved_clipboard_lock);
        kept = std::exchange(s.saved_clipboard, SavedClipboard{});
        if (kept.kind == SavedClipboard::Kind::nothing_pending) {
            kept = read_current(*s.clipboard);
        } else if (SavedClipboard now = read_current(*s.clipboard);
                   now.kind != SavedClipboard::Kind::text || now.text != s.last_pasted) {
            kept = std::move(now);
        } else {
            kept_from_slot = true;
        }
    }

    try {
        s.clipboard->set_text(text);
    } catch (...) {
        // The pending restore still needs the user's content; dropping it
        // would leave the earlier dictation on the clipboard for good.
        if (kept_from_slot) {
            std::lock_guard lock(s.saved_clipboard_lock);
            if (s.saved_clipboard.kind == SavedClipboard::Kind::nothing_pending) s.saved_clipboard = std::move(kept);
        }
        throw;
    }

    s.options.sleep(keys_delay);

    // A key the focused window refuses must not fail the paste. The
    // dictation key may still be held (a press ends a hands-free recording):
    // with Right Alt or right Super down, Ctrl+V would arrive as another
    // shortcut. They are let go once Ctrl is down, so that no application
    // sees them pressed and released alone (which opens a menu bar or the
    // launcher).
    ignoring_failure([&] { s.keys->key_up(platform::SentKey::right_control); });
    ignoring_failure([&] { s.keys->key_down(platform::SentKey::control); });
    ignoring_failure([&] { s.keys->key_up(platform::SentKey::right_alt); });
    ignoring_failure([&] { s.keys->key_up(platform::SentKey::right_super); });
    ignoring_failure([&] { s.keys->key_down(platform::SentKey::v); });
    ignoring_failure([&] { s.keys->key_up(platform::SentKey::v); });
    ignoring_failure([&] { s.keys->key_up(platform::SentKey::control); });

    std::uint64_t generation = 0;
    {
        // With the generation under the same lock, a restore never pairs
        // one paste's generation with another paste's content.
        std::lock_guard lock(s.saved_clipboard_lock);
        s.saved_clipboard = std::move(kept);
        s.last_pasted = std::string(text);
        generation = s.paste_generation.fetch_add(1) + 1;
    }

    try {
        s.options.spawn([state = state_, generation] { restore(state, generation); });
    } catch (const std::exception& e) {
        // The text is pasted; the saved content waits for the next paste's
        // restore.
        common::log_line("clipboard", std::string("could not schedule the restore: ") + e.what());
    }
}

void Paster::restore_clipboard_later(std::uint64_t generation) { restore(state_, generation); }

void Paster::restore(const std::shared_ptr<State>& state, std::uint64_t generation) {
    State& s = *state;
    s.options.sleep(restore_delay);

    // Held through the change, so that a paste starting meanwhile reads the
    // clipboard as restored, not the dictation about to be replaced.
    std::lock_guard lock(s.saved_clipboard_lock);
    if (s.paste_generation.load() != generation) return;  // a later paste owns the restore
    const SavedClipboard taken = std::exchange(s.saved_clipboard, SavedClipboard{});
    // Only over our own dictation: a copy the user made since stays.
    switch (taken.kind) {
        case SavedClipboard::Kind::nothing_pending: break;
        case SavedClipboard::Kind::no_text:
            ignoring_failure([&] { s.clipboard->restore_text(s.last_pasted, std::nullopt); });
            break;
        case SavedClipboard::Kind::text:
            ignoring_failure([&] { s.clipboard->restore_text(s.last_pasted, taken.text); });
            break;
    }
}

}  // namespace quillora::clipboard
