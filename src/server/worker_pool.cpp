#include "server/worker_pool.hpp"

#include <utility>

#include "platform/named_thread.hpp"

namespace vesk {

std::shared_ptr<WorkerPool> WorkerPool::create(std::string_view thread_name,
                                               WorkerPoolLimits limits) {
    std::shared_ptr<WorkerPool> pool(new WorkerPool(thread_name, limits));
    pool->self_ = pool;
    return pool;
}

Status WorkerPool::run(Job job) {
    std::unique_lock lock(mutex_);
    worker_parked_.wait(lock, [this] { return parked_ > 0 || workers_ < limits_.max_workers; });
    if (parked_ > 0) {
        --parked_;
        handed_over_.push_back(std::move(job));
        job_waiting_.notify_one();
        return {};
    }
    ++workers_;
    lock.unlock();
    auto started = NamedThread::start_detached(
        thread_name_, limits_.stack_size,
        [pool = self_.lock(), job = std::move(job)]() mutable { pool->work(std::move(job)); });
    if (!started) {
        lock.lock();
        --workers_;
        worker_parked_.notify_one();
    }
    return started;
}

void WorkerPool::work(Job first) {
    // Counted out however the worker ends, so that a job that throws leaves no phantom worker
    // behind to hold a place under the cap.
    struct CountedOut {
        WorkerPool& pool;
        ~CountedOut() {
            std::lock_guard lock(pool.mutex_);
            --pool.workers_;
            pool.worker_parked_.notify_one();
        }
    } counted_out{*this};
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
    std::lock_guard lock(mutex_);
    closed_ = true;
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
