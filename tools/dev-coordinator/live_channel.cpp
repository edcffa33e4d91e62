/*
 * Hands commands between threads in first-in, first-out order, with one mutex guarding both the
 * queue and the callback.
 */
#include "live_channel.hpp"

namespace dev_coordinator {

void LiveChannel::on_push(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void LiveChannel::push(LiveCommand command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
    // Runs with mutex_ held, so the callback must not itself call take() or push().
    if (wake_) wake_();
}

std::optional<LiveCommand> LiveChannel::take() {
    std::lock_guard lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    LiveCommand command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}

}  // namespace dev_coordinator
