#pragma once
// The asynchronous runtime: a pool for tasks, a separate pool for blocking
// work, and join handles that can be awaited with a deadline, cancelled, or let
// go. Tasks are ordinary functions run on pool threads; a task that wants to
// notice cancellation takes a CancelToken as its only argument.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace quillora::common {

// Shared cancellation flag of one task. Cheap to copy.
class CancelToken {
public:
    CancelToken() : state_(std::make_shared<State>()) {}
    bool cancelled() const { return state_->flag.load(); }
    void cancel() const {
        {
            std::lock_guard lock(state_->m);
            state_->flag = true;
        }
        state_->cv.notify_all();
    }
    // Sleeps for `d` or until cancelled; answers false when cancelled.
    template <class Rep, class Period>
    bool sleep_for(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lock(state_->m);
        return !state_->cv.wait_for(lock, d, [&] { return state_->flag.load(); });
    }

private:
    struct State {
        std::atomic<bool> flag{false};
        std::mutex m;
        std::condition_variable cv;
    };
    std::shared_ptr<State> state_;
};

template <class T>
class JoinHandle {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        CancelToken token;
    };

    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

    bool valid() const { return state_ != nullptr; }
    bool is_finished() const {
        std::lock_guard lock(state_->m);
        return state_->done;
    }
    // Waits until the task ends or `deadline` passes; answers whether it ended.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(state_->m);
        return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
    }
    void wait() const {
        std::unique_lock lock(state_->m);
        state_->cv.wait(lock, [&] { return state_->done; });
    }
    // Waits for the task and answers its result, or rethrows its failure.
    T get() {
        wait();
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }
    // Asks the task to stop (it sees this through its CancelToken). The task's
    // result, if it still produces one, is discarded by whoever lets go.
    void cancel() const { state_->token.cancel(); }
    const CancelToken& token() const { return state_->token; }

private:
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    explicit Runtime(std::size_t task_threads = 32, std::size_t blocking_threads = 64)
        : tasks_(task_threads), blocking_(blocking_threads) {}
    ~Runtime() {
        tasks_.join();
        blocking_.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    template <class F>
    auto spawn(F&& f) {
        return start(tasks_, std::forward<F>(f));
    }
    template <class F>
    auto spawn_blocking(F&& f) {
        return start(blocking_, std::forward<F>(f));
    }

private:
    template <class F>
    static auto invoke(F& f, const CancelToken& token) {
        if constexpr (std::is_invocable_v<F&, const CancelToken&>)
            return f(token);
        else
            return f();
    }

    template <class Pool, class F>
    static auto start(Pool& pool, F&& f) {
        using Fn = std::decay_t<F>;
        using R = decltype(invoke(std::declval<Fn&>(), std::declval<const CancelToken&>()));
        auto state = std::make_shared<typename JoinHandle<R>::State>();
        asio::post(pool, [state, fn = Fn(std::forward<F>(f))]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    invoke(fn, state->token);
                    std::lock_guard lock(state->m);
                    state->value.emplace();
                } else {
                    auto r = invoke(fn, state->token);
                    std::lock_guard lock(state->m);
                    state->value.emplace(std::move(r));
                }
            } catch (...) {
                std::lock_guard lock(state->m);
                state->error = std::current_exception();
            }
            {
                std::lock_guard lock(state->m);
                state->done = true;
            }
            state->cv.notify_all();
        });
        return JoinHandle<R>(std::move(state));
    }

    asio::thread_pool tasks_;
    asio::thread_pool blocking_;
};

}  // namespace quillora::common
