/*
 * Checks who may hold a WriterPreferringMutex together, that a writer gets its turn among arriving
 * readers, and which holds are reported as too long. Probes with the try functions show the state
 * of the lock without blocking, and a successful probe must be undone by the matching unlock.
 */
#include "platform/writer_preferring_mutex.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/reader_relay.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(WriterPreferringMutex, ReadersShareAndAWriterExcludesEveryone) {
    WriterPreferringMutex mutex;
    {
        std::shared_lock reading(mutex);
        // The probes run on another thread because trying a mutex that the calling thread already
        // holds is undefined for the standard ones; the join keeps the outer hold in place until
        // they are done.
        std::jthread([&] {
            EXPECT_TRUE(mutex.try_lock_shared()) << "a second reader shares the lock";
            mutex.unlock_shared();
            EXPECT_FALSE(mutex.try_lock()) << "a writer waits for the readers";
        }).join();
    }
    {
        std::unique_lock writing(mutex);
        std::jthread([&] {
            EXPECT_FALSE(mutex.try_lock_shared());
            EXPECT_FALSE(mutex.try_lock());
        }).join();
    }
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(WriterPreferringMutex, AWaitingWriterGetsInWhileReadersKeepArriving) {
    WriterPreferringMutex mutex;
    // Each callback keeps the lock for just as long as holding() runs, so the relay decides how
    // long.
    const auto read = [&](const std::function<void()>& holding) {
        std::shared_lock lock(mutex);
        holding();
    };
    const auto write = [&](const std::function<void()>& holding) {
        std::unique_lock lock(mutex);
        holding();
    };
    EXPECT_TRUE(testing::writer_gets_in_among_readers(read, write, 5s, 250ms));
}

TEST(WriterPreferringMutex, ReportsOnlyTheExclusiveHoldsBeyondItsLimit) {
    WriterPreferringMutex mutex;
    std::vector<std::chrono::nanoseconds> reported;
    mutex.report_holds_longer_than(10ms, [&](std::chrono::nanoseconds held) {
        EXPECT_TRUE(mutex.try_lock_shared()) << "a report comes once the lock is let go";
        mutex.unlock_shared();
        reported.push_back(held);
    });
    {
        std::unique_lock writing(mutex);
        std::this_thread::sleep_for(30ms);  // the hold being measured, not a wait for an event
    }
    {
        std::shared_lock reading(mutex);
        std::this_thread::sleep_for(30ms);  // a reader lets writers wait too, but changes nothing
    }
    // Both holds lasted at least three times the 10 ms limit, so a single entry shows that the
    // shared one was left out.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_GE(reported.front(), 30ms);
}

TEST(WriterPreferringMutex, AHoldWithinTheLimitIsNotReported) {
    WriterPreferringMutex mutex;
    int reports = 0;
    mutex.report_holds_longer_than(std::chrono::hours(1), [&](auto) { ++reports; });
    mutex.lock();
    mutex.unlock();
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace vesk
