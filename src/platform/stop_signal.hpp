#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk {

// One request to stop, seen by every thread of the node. Threads that sleep between rounds sleep
// in `wait_for`, so a stop wakes them at once instead of after their interval.
class StopSignal {
  public:
    // Idempotent; wakes every waiter.
    void request_stop();
    bool stop_requested() const;
    // Sleeps for `duration` or until a stop is requested; true when a stop was requested.
    bool wait_for(std::chrono::milliseconds duration) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> stopped_{false};
};

}  // namespace vesk
