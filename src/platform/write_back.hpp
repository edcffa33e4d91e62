#pragma once

// Starts the disk's write-back of a file region while more of it is still being written, so that
// the flush that has to follow (fdatasync before a record vouches for the bytes) finds little
// left to do. Durability still comes from that flush alone; this only moves the disk's work
// earlier, overlapping it with whatever produces the bytes (the network, for an upload).

#include <cstdint>

namespace vesk {

class WriteBack {
  public:
    // Every `step` bytes written from `start` on, write-back of that piece is started.
    static constexpr std::uint64_t kDefaultStep = 8ull << 20;

    WriteBack(int fd, std::uint64_t start, std::uint64_t step = kDefaultStep)
        : fd_(fd), started_to_(start), step_(step) {}

    // The file now holds written bytes up to `end` (exclusive); starts write-back of each whole
    // step among them that has not been started yet. Never blocks for the disk, and a kernel or
    // file system that cannot do it is no failure: the flush does the work then.
    void written_up_to(std::uint64_t end);

  private:
    int fd_;
    std::uint64_t started_to_;
    std::uint64_t step_;
};

}  // namespace vesk
