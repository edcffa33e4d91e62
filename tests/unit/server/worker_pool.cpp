/*
 * Drives a WorkerPool from outside through `run`, `parked`, `workers` and `close`, and checks
 * which threads the jobs land on and when those threads and their stacks go away. Jobs report back
 * through promises or through sets guarded by a mutex. A job's report can arrive before the pool
 * has counted its worker as parked or ended, so the tests poll the counters with
 * `test::eventually` first. An idle limit of an hour keeps workers parked for a whole test, while
 * 20 or 50 milliseconds lets them end within it.
 */
#include "server/worker_pool.hpp"

#include <future>
#include <set>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/thread_stack.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStack = 256 * 1024;

std::shared_ptr<WorkerPool> pool_of(std::size_t max_workers, std::chrono::milliseconds idle_limit) {
    return WorkerPool::create("pool-test", {max_workers, kStack, idle_limit});
}

// Runs a job that reports its thread and returns that thread's id.
std::thread::id thread_of_next_job(WorkerPool& pool) {
    // `get()` below returns once the job has reported, which can be before its worker parks. A
    // caller that needs an idle worker must still wait for `parked()`.
    std::promise<std::thread::id> ran;
    auto future = ran.get_future();
    EXPECT_TRUE(pool.run([&ran] { ran.set_value(std::this_thread::get_id()); }));
    return future.get();
}

TEST(WorkerPool, ParkedWorkerTakesTheNextJob) {
    auto pool = pool_of(4, 1h);
    const auto first = thread_of_next_job(*pool);
    // Without this wait the second job could arrive before the first worker has parked and start
    // another thread, failing both the id comparison and the count of one.
    ASSERT_TRUE(test::eventually([&] { return pool->parked() == 1; }));
    EXPECT_EQ(thread_of_next_job(*pool), first);
    EXPECT_EQ(pool->workers(), 1u);
    EXPECT_NE(first, std::this_thread::get_id());
    pool->close();
}

TEST(WorkerPool, WorkersCarryTheirName) {
    auto pool = pool_of(1, 1h);
    std::promise<std::string> name;
    ASSERT_TRUE(pool->run([&name] {
        // Linux limits a thread name to 15 characters plus the NUL, so 16 bytes hold any name;
        // "pool-test" takes 10 of them.
        char text[16] = {};
        pthread_getname_np(pthread_self(), text, sizeof text);
        name.set_value(text);
    }));
    EXPECT_EQ(name.get_future().get(), "pool-test");
    pool->close();
}

// Busy workers never share: each job runs on its own thread, and the pool grows up to its cap.
// At the cap a new job waits for a worker to park instead of starting one more thread.
TEST(WorkerPool, GrowsUpToItsCapAndThenWaitsForAParkedWorker) {
    constexpr std::size_t kCap = 3;
    auto pool = pool_of(kCap, 1h);
    std::promise<void> release;
    // Each job gets its own copy of the shared future, so one `set_value` frees all three.
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < kCap; ++i)
        ASSERT_TRUE(pool->run([&, released] {
            {
                // The lock ends before the job waits. Held any longer, it would shut out the other
                // jobs and the poll below, and the set would never reach three ids.
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            released.wait();
        }));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return threads.size() == kCap;
    }));
    EXPECT_EQ(pool->workers(), kCap);
    EXPECT_EQ(pool->parked(), 0u);

    std::promise<std::thread::id> extra_ran;
    // At the cap `run` itself blocks, so it needs a thread of its own; called here it would keep
    // the test from ever reaching `release.set_value()`.
    auto extra = std::async(std::launch::async, [&] {
        return pool->run([&] { extra_ran.set_value(std::this_thread::get_id()); });
    });
    EXPECT_EQ(extra.wait_for(100ms), std::future_status::timeout) << "no worker was free";
    release.set_value();
    EXPECT_TRUE(extra.get());
    // The extra job's id is among the three recorded ones, so a freed worker ran it and no fourth
    // thread did.
    EXPECT_TRUE(threads.contains(extra_ran.get_future().get()));
    EXPECT_EQ(pool->workers(), kCap);
    pool->close();
}

TEST(WorkerPool, IdleWorkersEndAfterTheIdleLimit) {
    auto pool = pool_of(8, 50ms);
    for (int i = 0; i < 3; ++i) (void)thread_of_next_job(*pool);
    // The count may be anything from 1 to 3, since a job can come before or after the previous
    // worker has parked.
    EXPECT_GE(pool->workers(), 1u);
    EXPECT_TRUE(test::eventually([&] { return pool->workers() == 0; }));
    EXPECT_EQ(pool->parked(), 0u);
    // And the pool starts workers again afterwards.
    (void)thread_of_next_job(*pool);
    pool->close();
}

TEST(WorkerPool, CloseEndsParkedWorkersAndLetsBusyOnesFinish) {
    auto pool = pool_of(4, 1h);
    (void)thread_of_next_job(*pool);
    ASSERT_TRUE(test::eventually([&] { return pool->parked() == 1; }));
    std::promise<void> release;
    std::atomic<bool> finished = false;
    ASSERT_TRUE(pool->run([&, released = release.get_future().share()] {
        released.wait();
        finished = true;
    }));
    // The count dropping to zero shows that the job took the parked worker, so `close` meets a
    // busy one.
    ASSERT_TRUE(test::eventually([&] { return pool->parked() == 0; }));
    pool->close();
    // Released only after `close` has returned: if `close` waited for busy workers, the test would
    // hang on the line above.
    release.set_value();
    EXPECT_TRUE(test::eventually([&] { return pool->workers() == 0; }));
    EXPECT_TRUE(finished);
}

// A burst leaves nothing mapped: each worker that ends is joined and its stack unmapped, by the
// next worker to end or, for the last one, by `close`.
TEST(WorkerPool, EndedWorkersLeaveNoStackBehind) {
    constexpr std::size_t kBurst = 4;
    auto pool = pool_of(kBurst, 20ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::uintptr_t> stacks;
    for (std::size_t i = 0; i < kBurst; ++i)
        ASSERT_TRUE(pool->run([&, released] {
            {
                std::lock_guard lock(mutex);
                // Taken inside the job, because only the worker itself can name its own stack, and
                // it stays blocked while the test checks the address.
                stacks.push_back(test::stack_of_this_thread());
            }
            released.wait();
        }));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return stacks.size() == kBurst;
    }));
    // Read without the lock: all four jobs have added their address by now and none touches the
    // vector again.
    for (std::uintptr_t stack : stacks) EXPECT_TRUE(test::is_mapped(stack));
    release.set_value();
    // Waiting for zero before `close` makes the idle limit, not `close`, the reason these workers
    // end.
    ASSERT_TRUE(test::eventually([&] { return pool->workers() == 0; }));
    pool->close();
    for (std::uintptr_t stack : stacks) EXPECT_FALSE(test::is_mapped(stack));
}

}  // namespace
}  // namespace vesk
