#pragma once

// Readers that hand shared access on to one another without a break, and one writer arriving
// among them: the load under which a lock that admits readers while a writer waits keeps that
// writer out for as long as the readers keep coming.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::testing {

// Runs `holding` while holding the lock under test, shared or exclusive.
using LockedRun = std::function<void(const std::function<void()>& holding)>;

// Starts three readers through `read`, each keeping its access until the next reader is in too,
// so the lock is never free between them. A reader whose successor cannot get in (as behind a
// waiting writer) lets go after `patience`. Once the relay runs, a writer asks through `write`.
// True when the writer got in within `limit` of the start, while the readers were still coming;
// after `limit` they stop and let it in anyway.
inline bool writer_gets_in_among_readers(const LockedRun& read, const LockedRun& write,
                                         std::chrono::milliseconds limit,
                                         std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t entries = 0;
    bool writer_in = false;
    const auto over = [&] { return writer_in || Clock::now() >= deadline; };

    std::vector<std::jthread> readers;
    for (int n = 0; n < 3; ++n)
        readers.emplace_back([&] {
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    if (over()) return;
                }
                read([&] {
                    std::unique_lock lock(mutex);
                    const std::uint64_t mine = ++entries;
                    changed.notify_all();
                    changed.wait_for(lock, patience, [&] { return entries > mine || over(); });
                });
            }
        });

    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entries >= 10 || over(); });
    }
    Clock::time_point entered{};
    write([&] {
        std::lock_guard lock(mutex);
        writer_in = true;
        entered = Clock::now();
        changed.notify_all();
    });
    readers.clear();
    return entered < deadline;
}

}  // namespace vesk::testing
