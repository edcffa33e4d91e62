/*
 * Maps each upload to the slot of its newest append; a later append replaces that slot and signals
 * the old one.
 */
#include "storage/upload_writers.hpp"

namespace vesk {

UploadWriters::Turn UploadWriters::enter(const std::string& upload, std::function<void()> wake) {
    auto slot = std::make_shared<Turn::Slot>();
    slot->wake = std::move(wake);
    std::lock_guard lock(mutex_);
    auto [position, inserted] = current_.try_emplace(upload, slot);
    if (!inserted) {
        position->second->stop.store(true);
        // The flag is set first, so a read ended by this call finds it. The mutex is held, so the
        // callback must not call enter.
        if (position->second->wake) position->second->wake();
        position->second = slot;
    }
    return Turn(*this, upload, std::move(slot));
}

UploadWriters::Turn::~Turn() {
    if (!slot_) return;  // moved from
    std::lock_guard lock(writers_->mutex_);
    const auto found = writers_->current_.find(upload_);
    // If B displaced A, A's end finds B's slot here and leaves it.
    if (found != writers_->current_.end() && found->second == slot_)
        writers_->current_.erase(found);
}

}  // namespace vesk
