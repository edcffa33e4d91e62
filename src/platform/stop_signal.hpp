#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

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
    // For work that cannot sleep here, such as an exchange over the network: its stop callbacks
    // run when a stop is requested.
    std::stop_token token() const { return source_.get_token(); }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<bool> stopped_{false};
    std::stop_source source_;
};

}  // namespace vesk
