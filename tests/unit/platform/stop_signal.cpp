#include "platform/stop_signal.hpp"

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, AWaitRunsItsCourseWhileNoStopIsRequested) {
    StopSignal signal;
    EXPECT_FALSE(signal.stop_requested());
    EXPECT_FALSE(signal.wait_for(5ms));
}

TEST(StopSignal, AStopWakesEverySleeperAtOnceAndStays) {
    StopSignal signal;
    std::vector<std::future<bool>> sleepers;
    for (int i = 0; i < 3; ++i)
        sleepers.push_back(std::async(std::launch::async, [&] { return signal.wait_for(1h); }));
    std::this_thread::sleep_for(10ms);  // lets them fall asleep; a stop before sleeping counts too
    signal.request_stop();
    // Woken by the stop, not by the end of their hour.
    for (auto& sleeper : sleepers) {
        ASSERT_EQ(sleeper.wait_for(1min), std::future_status::ready);
        EXPECT_TRUE(sleeper.get());
    }
    EXPECT_TRUE(signal.stop_requested());
    EXPECT_TRUE(signal.wait_for(1h));  // no sleep after the stop
    signal.request_stop();             // a second request changes nothing
    EXPECT_TRUE(signal.stop_requested());
}

TEST(StopSignal, ItsTokenSeesTheStopAndRunsTheCallbacksRegisteredOnIt) {
    StopSignal signal;
    const std::stop_token token = signal.token();
    int woken = 0;
    const std::stop_callback wake(token, [&] { ++woken; });
    EXPECT_FALSE(token.stop_requested());
    signal.request_stop();
    EXPECT_TRUE(token.stop_requested());
    // The plain int is read right after the request, so the callback must have finished when
    // request_stop returns.
    EXPECT_EQ(woken, 1);
    signal.request_stop();
    EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace vesk
