#pragma once

#include <cstddef>

#include "platform/result.hpp"

namespace vesk {

// A stream of bytes read piece by piece, such as a request body: the storage layer consumes one
// without knowing where the bytes come from.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `buffer`; 0 means the stream has ended.
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

}  // namespace vesk
