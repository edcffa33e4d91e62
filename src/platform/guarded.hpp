#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "platform/result.hpp"
#include "platform/writer_preferring_mutex.hpp"

namespace vesk {

inline constexpr const char* kPoisonedLockMessage = "Vesk state lock is poisoned.";

// A value that is only reached under its lock. When an exception leaves a critical section the
// value may be half-changed, so the lock is poisoned: every later user gets an error instead.
//
// By default a waiting writer goes before readers that arrive after it, so a stream of readers
// cannot keep changes out; in exchange, an action given to `read` must not read the same value
// again (see writer_preferring_mutex.hpp).
template <class T, class Mutex = WriterPreferringMutex>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    // Runs `action` with shared access (exclusive when Mutex has no shared mode).
    template <class Action>
    auto read(Action&& action) const -> Result<std::invoke_result_t<Action, const T&>> {
        if constexpr (requires(Mutex & m) { m.lock_shared(); }) {
            std::shared_lock lock(mutex_);
            return run(std::forward<Action>(action), std::as_const(value_));
        } else {
            std::unique_lock lock(mutex_);
            return run(std::forward<Action>(action), std::as_const(value_));
        }
    }

    template <class Action>
    auto write(Action&& action) -> Result<std::invoke_result_t<Action, T&>> {
        std::unique_lock lock(mutex_);
        return run(std::forward<Action>(action), value_);
    }

    // A copy of the value, taken under a short shared lock.
    Result<T> snapshot() const {
        return read([](const T& value) { return value; });
    }

    bool poisoned() const { return poisoned_.load(); }

    // See `WriterPreferringMutex::report_holds_longer_than`; the same rule on when to call it.
    template <class Report>
    requires requires(Mutex& m, Report report) {
        m.report_holds_longer_than(std::chrono::nanoseconds(), report);
    }
    void report_write_holds_longer_than(std::chrono::nanoseconds limit, Report report) {
        mutex_.report_holds_longer_than(limit, std::move(report));
    }

  private:
    template <class Action, class Value>
    auto run(Action&& action, Value& value) const -> Result<std::invoke_result_t<Action, Value&>> {
        using R = std::invoke_result_t<Action, Value&>;
        if (poisoned_.load()) return fail(kPoisonedLockMessage);
        try {
            if constexpr (std::is_void_v<R>) {
                std::forward<Action>(action)(value);
                return {};
            } else {
                return std::forward<Action>(action)(value);
            }
        } catch (...) {
            poisoned_.store(true);  // may happen under a shared lock, beside other readers
            throw;
        }
    }

    mutable Mutex mutex_;
    mutable std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace vesk
