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
    // `headers_only` for the answer to a HEAD request: the response writer then sends the head
    // of whatever answer a handler gives, with the length the body would have, and no body
    // bytes, so no route has to treat HEAD apart.
    explicit ResponseStream(UniqueFd socket, bool headers_only = false)
        : owned_(std::move(socket)), socket_(owned_.get()), headers_only_(headers_only) {}
    // A stream on a socket that something outliving the stream owns (the connection's reader), so
    // that no second descriptor has to be made for each request.
    static ResponseStream borrowing(int socket, bool headers_only = false) {
        return ResponseStream(socket, headers_only);
    }

    Status write_all(std::string_view bytes);
    // Sends `length` bytes of the open file `file` from `offset` straight from the page cache.
    // A file that ends before that stops the body there, silently; the result is the byte count
    // actually sent (none on a
    // headers-only stream). A peer that takes nothing for `stall_limit` fails the send ("Connection timed
    // out"), so a reader that stops reading cannot keep the connection without end.
    Result<std::uint64_t> send_file(int file, std::uint64_t offset, std::uint64_t length,
                                    std::chrono::milliseconds stall_limit);

    int fd() const { return socket_; }
    bool headers_only() const { return headers_only_; }

  private:
    ResponseStream(int borrowed, bool headers_only)
        : socket_(borrowed), headers_only_(headers_only) {}

    UniqueFd owned_;
    int socket_ = -1;
    bool headers_only_ = false;
};

}  // namespace vesk
