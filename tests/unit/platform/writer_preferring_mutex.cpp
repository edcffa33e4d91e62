/*
 * Checks that readers share the lock, that a writer excludes everyone, and that a steady flow of
 * readers cannot keep a waiting writer out.
 */
#include "platform/writer_preferring_mutex.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/reader_relay.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(WriterPreferringMutex, ReadersShareAndAWriterExcludesEveryone) {
    WriterPreferringMutex mutex;
    {
        std::shared_lock reading(mutex);
        // The attempts need a thread of their own, since trying a shared mutex that the same
        // thread already holds is undefined. Joining in the same statement keeps the outer lock
        // held until they are done.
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
    // Succeeds only if both scopes and the second reader have given up the lock.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(WriterPreferringMutex, AWaitingWriterGetsInWhileReadersKeepArriving) {
    WriterPreferringMutex mutex;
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

}  // namespace
}  // namespace vesk
