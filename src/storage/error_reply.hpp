#pragma once

// How a storage failure is put to a client. The two shapes are fixed by the protocol the clients
// speak, so they are decided here; turning a reply into bytes on a socket (and adding the
// server's own headers) is the HTTP layer's work.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_headers.hpp"
#include "storage/storage_error.hpp"

namespace vesk {

struct ErrorReply {
    std::uint16_t status = 500;
    // A reason phrase of its own ("Tus Error"); empty means the standard phrase of the status.
    std::optional<std::string> reason;
    // The complete header list for the response writer, "Content-Type" included.
    HeaderList headers;
    // Compact JSON object with the single member "error".
    std::string body;
};

// The answer on the tus upload routes. An `Io` failure first writes the warning line
// "Storage I/O error: <text>" to standard error.
ErrorReply tus_error_reply(const StorageError& error);

// The answer on every other storage route, with the same warning line for `Io`.
ErrorReply storage_error_reply(const StorageError& error);

}  // namespace vesk
