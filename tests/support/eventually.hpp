#pragma once

// Waiting for an event instead of sleeping for a while: a test polls the condition the event
// makes true (a file's size, a line of the log, a counter of the coordinator) until it holds.

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::test {

// The deadline is generous: it only bounds how long a failing test takes, and sanitizer builds
// on a loaded machine are slow. A passing test waits just as long as the event takes.
inline constexpr std::chrono::milliseconds kEventDeadline = std::chrono::seconds(10);

// Polls `condition` until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vesk::test
