#pragma once

// Named worker threads that are reused: a job goes to a parked worker when there is one, and to
// a newly started worker otherwise. Starting a thread per connection cost more than serving a
// short request; parked workers end after an idle limit, so a quiet node shrinks back to its
// accept threads. An ended worker is joined (its stack unmapped) by the next worker to end, the
// next job or `close`, and the last idle worker to end hands the allocator's free pages back to
// the system, so a burst of connections leaves no memory behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/named_thread.hpp"
#include "platform/result.hpp"

namespace vesk {

struct WorkerPoolLimits {
    std::size_t max_workers;
    std::size_t stack_size;
    // How long a parked worker waits for its next job before it ends.
    std::chrono::milliseconds idle_limit;
};

class WorkerPool {
  public:
    using Job = std::move_only_function<void()>;

    // Workers keep the pool alive while they run, so it lives in a shared pointer; nothing waits
    // for a worker that is still serving.
    static std::shared_ptr<WorkerPool> create(std::string_view thread_name,
                                              WorkerPoolLimits limits);

    // Runs `job` on a worker of its own: a parked one, or a new one while fewer than
    // `max_workers` exist. With all of them busy it waits for one to park, which is short when
    // the caller admits no more jobs than workers (the busy worker is between its job's end and
    // parking). On a failure (the platform refused a new thread) `job` is dropped without
    // running, so a job should take over what it serves only once it runs.
    Status run(Job job);

    // Ends the parked workers now instead of at their idle limit, and every worker that parks
    // from now on; for an owner that hands out no more jobs.
    void close();

    std::size_t workers() const;
    std::size_t parked() const;

  private:
    WorkerPool(std::string_view thread_name, WorkerPoolLimits limits)
        : thread_name_(thread_name), limits_(limits) {}

    using Threads = std::list<NamedThread>;

    void work(Threads::iterator self, Job first);
    bool park_until_next(std::unique_lock<std::mutex>& lock, Job& next);

    const std::string thread_name_;
    const WorkerPoolLimits limits_;
    std::weak_ptr<WorkerPool> self_;
    mutable std::mutex mutex_;
    std::condition_variable job_waiting_;
    std::condition_variable worker_parked_;
    std::deque<Job> handed_over_;  // jobs given to parked workers, not yet taken
    Threads running_;              // workers serving or parked
    Threads ended_;                // workers past their last use of the pool, not yet joined
    std::size_t workers_ = 0;
    std::size_t parked_ = 0;  // parked workers without a job handed to them
    bool closed_ = false;
};

}  // namespace vesk
