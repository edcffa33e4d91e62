#include "server/worker_pool.hpp"

#include <utility>

#include "platform/allocator.hpp"

namespace vesk {

std::shared_ptr<WorkerPool> WorkerPool::create(std::string_view thread_name,
                                               WorkerPoolLimits limits) {
    std::shared_ptr<WorkerPool> pool(new WorkerPool(thread_name, limits));
    pool->self_ = pool;
    return pool;
}

Status WorkerPool::run(Job job) {
    Threads finished;  // joined once the lock is let go
    std::unique_lock lock(mutex_);
    finished.splice(finished.end(), ended_);
    worker_parked_.wait(lock, [this] { return parked_ > 0 || workers_ < limits_.max_workers; });
    if (parked_ > 0) {
        --parked_;
        handed_over_.push_back(std::move(job));
        // Woken once the lock is let go, so that the worker does not wake only to wait for it.
        lock.unlock();
        job_waiting_.notify_one();
        return {};
    }
    // Started under the lock, so that the worker finds its handle in place when it ends.
    const auto self = running_.emplace(running_.end());
    auto started = NamedThread::start(thread_name_, limits_.stack_size,
                                      [pool = self_.lock(), self, job = std::move(job)]() mutable {
                                          pool->work(self, std::move(job));
                                      });
    if (!started) {
        running_.erase(self);
        return fail(std::move(started.error()));
    }
    *self = std::move(*started);
    ++workers_;
    return {};
}

void WorkerPool::work(Threads::iterator self, Job first) {
    // Counted out however the worker ends, so that a job that throws leaves no phantom worker
    // behind to hold a place under the cap. Its handle waits in `ended_` for whoever comes next;
    // the workers that ended before it are joined here.
    struct CountedOut {
        WorkerPool& pool;
        Threads::iterator self;
        ~CountedOut() {
            Threads finished;
            bool last_idle = false;
            {
                std::lock_guard lock(pool.mutex_);
                finished.splice(finished.end(), pool.ended_);
                pool.ended_.splice(pool.ended_.end(), pool.running_, self);
                --pool.workers_;
                last_idle = pool.parked_ == 0;
                pool.worker_parked_.notify_one();
            }
            finished.clear();
            // What the workers allocated went back to the allocator, which keeps the pages;
            // with no worker left waiting, nothing is about to reuse them.
            if (last_idle) release_free_memory();
        }
    } counted_out{*this, self};
    Job job = std::move(first);
    std::unique_lock lock(mutex_);
    do {
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the worker waits
        lock.lock();
    } while (park_until_next(lock, job));
}

// Waits for a job handed over by `run`; false once the idle limit passed without one, or the pool
// was closed.
bool WorkerPool::park_until_next(std::unique_lock<std::mutex>& lock, Job& next) {
    ++parked_;
    worker_parked_.notify_one();
    job_waiting_.wait_for(lock, limits_.idle_limit,
                          [this] { return !handed_over_.empty() || closed_; });
    if (handed_over_.empty()) {
        --parked_;
        return false;
    }
    next = std::move(handed_over_.front());
    handed_over_.pop_front();
    return true;
}

void WorkerPool::close() {
    Threads finished;
    std::lock_guard lock(mutex_);
    closed_ = true;
    finished.splice(finished.end(), ended_);
    job_waiting_.notify_all();
}

std::size_t WorkerPool::workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

std::size_t WorkerPool::parked() const {
    std::lock_guard lock(mutex_);
    return parked_;
}

}  // namespace vesk
