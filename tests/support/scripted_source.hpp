#pragma once

// A request body for storage tests, without a socket.

#include <algorithm>
#include <optional>
#include <string>

#include "platform/byte_source.hpp"

namespace vesk::testing {

// Hands out `data` in pieces of at most `piece` bytes, then reports the end of the stream (or a
// failure, when `error` is set). Remembers the largest read asked of it.
class ScriptedSource : public ByteSource {
  public:
    explicit ScriptedSource(std::string data, std::size_t piece = 1 << 20,
                            std::optional<std::string> error = std::nullopt)
        : data_(std::move(data)), piece_(piece), error_(std::move(error)) {}

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        ++reads;
        largest_request = std::max(largest_request, size);
        if (position_ == data_.size() && error_) return fail(*error_);
        const std::size_t count = std::min({size, piece_, data_.size() - position_});
        std::copy_n(data_.data() + position_, count, buffer);
        position_ += count;
        return count;
    }

    int reads = 0;
    std::size_t largest_request = 0;

  private:
    std::string data_;
    std::size_t piece_;
    std::optional<std::string> error_;
    std::size_t position_ = 0;
};

}  // namespace vesk::testing
