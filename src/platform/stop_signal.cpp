#include "platform/stop_signal.hpp"

namespace vesk {

void StopSignal::request_stop() {
    {
        // Set under the mutex, so a waiter between its check and its sleep cannot miss it.
        std::lock_guard lock(mutex_);
        stopped_.store(true);
    }
    changed_.notify_all();
    source_.request_stop();
}

bool StopSignal::stop_requested() const {
    return stopped_.load();
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return stopped_.load(); });
}

}  // namespace vesk
