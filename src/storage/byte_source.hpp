#pragma once

#include <cstddef>

#include "platform/result.hpp"

namespace vesk {

// Where an upload chunk's bytes come from (in the server, the request body on the connection).
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills up to `size` bytes of `buffer` and returns how many; 0 means the stream has ended.
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

}  // namespace vesk
