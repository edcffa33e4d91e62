#include "live_channel.hpp"

namespace dev_coordinator {

void LiveChannel::push(LiveCommand command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    ready_.notify_one();
}

LiveCommand LiveChannel::next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !commands_.empty(); });
    LiveCommand command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}

}  // namespace dev_coordinator
