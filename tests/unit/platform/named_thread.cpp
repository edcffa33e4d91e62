/*
 * Runs short-lived threads through NamedThread and checks their names, the report of an escaped
 * exception, and that joining or destroying the owner leaves neither a running thread nor, after a
 * join, its stack. Results a thread writes are read only once it has been joined or its owner
 * destroyed.
 */
#include "platform/named_thread.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/thread_stack.hpp"

namespace vesk {
namespace {

TEST(NamedThread, AnEscapingExceptionEndsOnlyTheThreadAndIsReported) {
    ::testing::internal::CaptureStderr();
    auto thread =
        NamedThread::start("thrower", 64 * 1024, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "! Vesk thread thrower stopped: boom\n");
}

TEST(NamedThread, AThreadKnowsItsWholeNameWhereTheKernelKeepsFifteenBytes) {
    std::string inside;
    char kernel_name[32] = {};
    // The name has 21 bytes, so the kernel's copy is cut to its first 15, with a terminating NUL
    // after them.
    auto thread = NamedThread::start("ostrel-vesk-heartbeat", 64 * 1024, [&] {
        inside = NamedThread::current_name();
        pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
    });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(inside, "ostrel-vesk-heartbeat");
    EXPECT_STREQ(kernel_name, "ostrel-vesk-hea");
    EXPECT_EQ(NamedThread::current_name(), "main");
}

TEST(NamedThread, TheOwnerWaitsForTheThreadWhenItGoes) {
    // Declared outside the block because the thread may still write it while the owner is being
    // destroyed.
    std::atomic<bool> finished = false;
    {
        auto thread = NamedThread::start("worker", 64 * 1024, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
        });
        ASSERT_TRUE(thread.has_value());
    }
    EXPECT_TRUE(finished);
}

TEST(NamedThread, JoiningGivesTheStackBack) {
    std::uintptr_t stack = 0;
    auto thread =
        NamedThread::start("stacked", 64 * 1024, [&] { stack = test::stack_of_this_thread(); });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    ASSERT_NE(stack, 0u);
    EXPECT_FALSE(test::is_mapped(stack));
}

}  // namespace
}  // namespace vesk
