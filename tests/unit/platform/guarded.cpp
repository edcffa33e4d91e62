/*
 * Runs callbacks on a lock-guarded value through read and write, whose results are false once the
 * lock is poisoned, and uses snapshot to look at the final value. One test counts from four
 * threads, one sets a write against reads that keep arriving, and one throws inside a write.
 */
#include "platform/guarded.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/reader_relay.hpp"

namespace vesk {
namespace {

TEST(Guarded, ReadsAndWritesUnderTheLock) {
    Guarded<int> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(counter.write([](int& value) { ++value; }));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*counter.snapshot(), 4000);
}

TEST(Guarded, AWriteGetsInWhileReadsKeepArriving) {
    using namespace std::chrono_literals;
    Guarded<int> value(0);
    // The callback runs inside the guarded call, so the helper decides how long the lock stays
    // held.
    const auto read = [&](const std::function<void()>& holding) {
        ASSERT_TRUE(value.read([&](const int&) { holding(); }));
    };
    const auto write = [&](const std::function<void()>& holding) {
        ASSERT_TRUE(value.write([&](int&) { holding(); }));
    };
    EXPECT_TRUE(testing::writer_gets_in_among_readers(read, write, 5s, 250ms));
}

TEST(Guarded, AnExceptionInsideThelockPoisonsItForEveryone) {
    Guarded<int, std::mutex> value(1);
    // The exception still reaches the caller; the poisoning shows in the calls that follow.
    EXPECT_THROW((void)value.write([](int& v) {
        v = 2;
        throw std::runtime_error("half-done");
    }),
                 std::runtime_error);
    EXPECT_TRUE(value.poisoned());
    auto read = value.read([](const int& v) { return v; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Vesk state lock is poisoned.");
    EXPECT_FALSE(value.write([](int&) {}));
}

}  // namespace
}  // namespace vesk
