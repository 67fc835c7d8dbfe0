/*
 * Implements the WhisperBackend seam as a scripted fake. load records each path and hands out a
 * Model, whose single lazily made State runs passes. Each pass is logged under the shared mutex m_
 * and takes its segments from the script queue. It then waits out its pass time, or while held
 * waits until a let_go call bumps the generation, polling stop about every millisecond. Models and
 * states keep a raw pointer back to the fake, so it must outlive them.
 */
#pragma once
// A scripted stand-in for whisper.cpp: records every load and pass, answers
// the segments and result codes a test sets.

#include "local_stt/whisper_seam.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {

// One scripted segment; segment_no_speech_prob returns no_speech_prob as given.
struct FakeSegment {
    std::optional<std::string> text;  // nullopt: whisper.cpp gives no text
    float no_speech_prob = 0.0f;
};

// A copy of what one call to full received, kept in passes_ in start order.
struct FakePass {
    local_stt::DecodeParams params;
    std::vector<float> samples;
};

class FakeWhisper : public local_stt::WhisperBackend {
public:
    // Each pass takes the next list; the last one repeats.
    void script(std::vector<std::vector<FakeSegment>> passes) {
        std::lock_guard lock(m_);
        // Replaces any earlier script. With an empty queue each State keeps the segments of its
        // previous pass, which are none at first.
        scripted_ = std::deque(passes.begin(), passes.end());
    }
    void fail_load_of(const std::string& file_name) {
        std::lock_guard lock(m_);
        // Matched against the file name after the last '/', so that name fails in any directory.
        failing_.insert(file_name);
    }
    // Read at the start of each pass, so a change only affects passes that start later.
    void set_result(int code) { result_ = code; }
    // Checked on every state call, so states already made are hidden too.
    void fail_state() { no_state_ = true; }
    // Each pass lasts this long, so overlapping passes would be seen.
    void set_pass_time(std::chrono::milliseconds t) { pass_time_ = t; }
    // Passes that start from now on last until let go, unless stopped.
    void hold() {
        std::lock_guard lock(m_);
        held_ = true;
    }
    // Ends the passes that run now; later ones are held too.
    void let_go_current() {
        {
            std::lock_guard lock(m_);
            // Passes snapshot generation_ when they start, so bumping it frees only those. held_
            // stays set, so passes started afterwards wait again.
            ++generation_;
        }
        changed_.notify_all();
    }
    void let_go() {
        {
            std::lock_guard lock(m_);
            held_ = false;
            // Clears held_ and bumps generation_, so running and later passes last only
            // pass_time_.
            ++generation_;
        }
        changed_.notify_all();
    }
    // Waits until `n` passes have started.
    void wait_for_passes(std::size_t n) {
        std::unique_lock lock(m_);
        // Woken by the notify each pass makes as it starts, and it returns at once if n passes are
        // already recorded. The count is never reset.
        changed_.wait(lock, [&] { return passes_.size() >= n; });
    }

    std::vector<std::string> loads() const {
        std::lock_guard lock(m_);
        return loads_;
    }
    std::vector<FakePass> passes() const {
        std::lock_guard lock(m_);
        return passes_;
    }
    int max_parallel_passes() const {
        std::lock_guard lock(m_);
        return max_active_;
    }
    // Passes that ended because their stop answered true.
    int stopped_passes() const {
        std::lock_guard lock(m_);
        return stopped_;
    }
    // Decoding states made, over all models.
    int states_made() const {
        std::lock_guard lock(m_);
        return states_made_;
    }

    std::shared_ptr<local_stt::WhisperModel> load(const std::string& path) override {
        std::lock_guard lock(m_);
        loads_.push_back(path);
        // For a path without '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole
        // path is the name.
        const std::string name = path.substr(path.find_last_of('/') + 1);
        // A failing load is still recorded in loads_ first.
        if (failing_.count(name)) return nullptr;
        return std::make_shared<Model>(this);
    }

private:
    class State : public local_stt::WhisperState {
    public:
        explicit State(FakeWhisper* owner) : owner_(owner) {}
        int full(const local_stt::DecodeParams& params, const std::vector<float>& samples,
                 const std::function<bool()>& stop) override {
            // m_ is held for the whole pass except while waiting, so stop runs with the lock held
            // and must not call back into the fake.
            std::unique_lock lock(owner_->m_);
            owner_->passes_.push_back({params, samples});
            // Waiting releases m_, so passes on other threads overlap inside this loop and
            // max_active_ records the peak of active_.
            owner_->max_active_ = std::max(owner_->max_active_, ++owner_->active_);
            if (!owner_->scripted_.empty()) {
                segments_ = owner_->scripted_.front();
                // The last list is never popped, so every later pass repeats it.
                if (owner_->scripted_.size() > 1) owner_->scripted_.pop_front();
            }
            owner_->changed_.notify_all();
            // Like whisper.cpp, asks `stop` between steps (here every millisecond).
            const auto end = std::chrono::steady_clock::now() + owner_->pass_time_;
            const int generation = owner_->generation_;
            int result = owner_->result_;
            // Held with pass_time 0, a pass runs until a let_go bumps generation_. Not held with
            // 50 ms, it runs about 50 ms. Let go early, it still lasts until end.
            while ((owner_->held_ && owner_->generation_ == generation) || std::chrono::steady_clock::now() < end) {
                if (stop && stop()) {
                    ++owner_->stopped_;
                    // Stopping replaces the set result_ with the fake's fixed stop code and counts
                    // the pass in stopped_.
                    result = -6;
                    break;
                }
                // Releases m_ for up to 1 ms so other passes and test calls can run; let_go
                // notifications wake it early.
                owner_->changed_.wait_for(lock, std::chrono::milliseconds(1));
            }
            --owner_->active_;
            return result;
        }
        int n_segments() override { return static_cast<int>(segments_.size()); }
        const char* segment_text(int i) override {
            // at throws std::out_of_range for an index outside the current pass's segments.
            const auto& t = segments_.at(static_cast<std::size_t>(i)).text;
            return t ? t->c_str() : nullptr;
        }
        float segment_no_speech_prob(int i) override { return segments_.at(static_cast<std::size_t>(i)).no_speech_prob; }

    private:
        FakeWhisper* owner_;
        std::vector<FakeSegment> segments_;
    };

    class Model : public local_stt::WhisperModel {
    public:
        explicit Model(FakeWhisper* owner) : owner_(owner) {}
        local_stt::WhisperState* state() override {
            if (owner_->no_state_) return nullptr;
            if (!state_) {
                // One State per Model, made on the first call, so passes on one model share one
                // segment list.
                state_ = std::make_unique<State>(owner_);
                std::lock_guard lock(owner_->m_);
                ++owner_->states_made_;
            }
            return state_.get();
        }

    private:
        FakeWhisper* owner_;
        std::unique_ptr<State> state_;
    };

    mutable std::mutex m_;
    std::condition_variable changed_;
    bool held_ = false;
    int generation_ = 0;
    int stopped_ = 0;
    int states_made_ = 0;
    std::deque<std::vector<FakeSegment>> scripted_;
    std::set<std::string> failing_;
    std::vector<std::string> loads_;
    std::vector<FakePass> passes_;
    int active_ = 0;
    int max_active_ = 0;
    std::atomic<int> result_{0};
    std::atomic<bool> no_state_{false};
    std::chrono::milliseconds pass_time_{0};
};

}  // namespace quillora::test
