#pragma once

// The appends under way on this node, at most one registered per upload. A client that lost its
// connection in the middle of a chunk comes back with a new PATCH while the old one may still
// hold the upload's lock, waiting for bytes from a socket that will never deliver them; the new
// append asks the old one to stop, and the old one commits what it has and ends.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk {

class UploadWriters {
  public:
    // One registered append. Ends the registration when it goes, unless a newer append of the
    // same upload has taken its place already.
    class Turn {
      public:
        Turn(Turn&&) = default;
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        // True once a newer append of the same upload has asked this one to stop.
        bool stop_requested() const { return slot_->stop.load(); }

      private:
        friend class UploadWriters;
        struct Slot {
            std::atomic<bool> stop{false};
            std::function<void()> wake;
        };
        Turn(UploadWriters& writers, std::string upload, std::shared_ptr<Slot> slot)
            : writers_(&writers), upload_(std::move(upload)), slot_(std::move(slot)) {}

        UploadWriters* writers_;
        std::string upload_;
        std::shared_ptr<Slot> slot_;
    };

    // Registers an append to `upload`. The append registered before it, if any, is asked to stop:
    // its flag is set and its `wake` is called (for a network body: shut the socket's read side,
    // so a read that is waiting returns at once). `wake` is only ever called while its append is
    // registered.
    Turn enter(const std::string& upload, std::function<void()> wake);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Turn::Slot>> current_;
};

}  // namespace vesk
