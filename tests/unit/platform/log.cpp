/*
 * Checks which stream each log level writes to, how log::Capture diverts lines and whether
 * concurrent lines stay intact. Success goes to standard output, warnings and errors to standard
 * error, with a mark in front and a newline behind. While a Capture is alive it keeps the lines
 * instead, mark included but without the newline; the innermost one gets them, and when it ends
 * the one around it takes over again.
 */
#include "platform/log.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Standard output is not a terminal under the test runner, so the marks come without colour.
TEST(LogTest, EachLevelWritesItsMarkToItsStream) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    log::success("Listening on 127.0.0.1:8080");
    log::warning("request failed: Malformed header.");
    log::error("Vesk state lock is poisoned.");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "✓ Listening on 127.0.0.1:8080\n");
    EXPECT_EQ(err, "! request failed: Malformed header.\n✗ Vesk state lock is poisoned.\n");
}

TEST(LogTest, ACaptureKeepsTheLinesInsteadOfWritingThem) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<std::string> outer_lines;
    {
        log::Capture outer;
        log::success("saved");
        {
            log::Capture inner;
            log::warning("careful");
            EXPECT_EQ(inner.lines(), std::vector<std::string>{"! careful"});
        }
        log::error("broke");
        // Copied out before the capture ends, for the check after the block.
        outer_lines = outer.lines();
    }
    log::warning("after");
    EXPECT_EQ(outer_lines, (std::vector<std::string>{"✓ saved", "✗ broke"}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "! after\n");
}

TEST(LogTest, LinesFromConcurrentThreadsAreAllKeptWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Made on this thread, yet it must collect what the eight others log.
    log::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                log::warning("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // Lines of different threads may interleave freely, so order is checked per thread: next[t] is
    // the line number expected from thread t, starting at 0.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "! thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
    }
}

}  // namespace
}  // namespace vesk
