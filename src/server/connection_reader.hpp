#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace vesk {

// The read side of one connection behind an 8192-byte buffer. Lines of the request head and the
// body come out of the same buffer, so bytes that arrived together with the head are not lost.
class ConnectionReader {
  public:
    static constexpr std::size_t kBufferSize = 8192;

    explicit ConnectionReader(UniqueFd socket) : socket_(std::move(socket)) {}

    // Appends bytes to `line` up to and including the next line feed, stopping early after
    // `limit` bytes or at end of stream. Returns the number of bytes appended (0: end of stream).
    Result<std::size_t> read_line(std::string& line, std::size_t limit);
    // Up to `size` bytes, from the buffer first; 0 means the peer has finished sending.
    Result<std::size_t> read(char* buffer, std::size_t size);

    // From the first byte that arrives on, reads fail with the receive time-out once `budget` has
    // passed on `clock`, however the bytes trickle in; each wait stays bounded by `per_read` (the
    // socket's own receive time-out) as well. Lifted again with `lift_deadline`.
    void set_deadline_from_first_byte(std::chrono::milliseconds budget,
                                      std::chrono::milliseconds per_read, const Clock& clock);
    void lift_deadline();

    int fd() const { return socket_.get(); }

  private:
    Status fill();
    Status wait_for_bytes_before_deadline() const;

    struct Deadline {
        std::chrono::milliseconds budget;
        std::chrono::milliseconds per_read;
        const Clock* clock;
        std::optional<std::chrono::steady_clock::time_point> at;  // set when the first byte arrives
    };

    UniqueFd socket_;
    std::optional<Deadline> deadline_;
    std::array<char, kBufferSize> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace vesk
