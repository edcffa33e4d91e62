#pragma once

// Receiving a request body into a file: the one loop behind upload chunks and moved files. The
// body comes from the network, so a body that ends early, stalls past the receive time-out or is
// reset is the client's doing and leaves the copy incomplete; only a failed write is the store's
// failure.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/byte_source.hpp"
#include "platform/file_system.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

// The largest piece read from a body and written to a file at a time.
inline constexpr std::size_t kBodyBufferSize = 65536;

enum class Reception {
    Whole,       // every byte asked for arrived and was written
    Incomplete,  // the body ended or failed to arrive first
    Stopped,     // the caller asked the copy to stop
};

struct Received {
    Reception reception = Reception::Whole;
    std::uint64_t written = 0;  // bytes written from `position` on, whatever the reception
};

// Copies up to `length` bytes from `body` into `fd` at `position` through one buffer and
// `file_system`, starting the disk's write-back as it goes (see write_back.hpp); flushing is left
// to the caller, who knows when the bytes must be on stable storage. `stop_requested`, when
// given, is asked before every read and when a read fails, so a copy can be ended from outside by
// also waking its read. A failed write is `Io`.
StorageResult<Received> receive_body_into_file(const FileSystem& file_system, ByteSource& body,
                                               int fd, std::uint64_t position, std::uint64_t length,
                                               const std::function<bool()>& stop_requested = {});

}  // namespace vesk
