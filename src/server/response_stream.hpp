#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

// The write side of one connection. Every write is complete or reports a failure; a peer that
// has gone away is a failure, never a signal.
class ResponseStream {
  public:
    explicit ResponseStream(UniqueFd socket) : socket_(std::move(socket)) {}

    Status write_all(std::string_view bytes);
    // Sends `length` bytes of the open file `file` from `offset` straight from the page cache.
    // A file that ends before that stops the body there, silently; the result is the byte count
    // actually sent. A peer that takes nothing for `stall_limit` fails the send ("Connection timed
    // out"), so a reader that stops reading cannot keep the connection without end.
    Result<std::uint64_t> send_file(int file, std::uint64_t offset, std::uint64_t length,
                                    std::chrono::milliseconds stall_limit);

    int fd() const { return socket_.get(); }

  private:
    UniqueFd socket_;
};

}  // namespace vesk
