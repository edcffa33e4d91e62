#pragma once

// The body of an answer whose length is not known when its head goes out: it is sent in the
// chunked transfer coding, gathered into chunks of at most `kChunkBytes`, so that a handler holds
// no more than one chunk of it however long the body grows.
//
//     auto body = ChunkedBody::start(stream, 200, {{"Content-Type", "text/plain"}});
//     if (!body) return fail(body.error());
//     for (...) if (auto sent = body->append(piece); !sent) return sent;
//     return body->finish();
//
// A body never finished (a handler that fails midway) ends without the last chunk, so the peer
// can tell a cut answer from a whole one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "server/http_headers.hpp"
#include "server/response_stream.hpp"

namespace vesk {

class ChunkedBody {
  public:
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    // Sends the head: the handler's headers with "Transfer-Encoding: chunked" instead of a
    // length, then what every answer ends its head with (http_response.hpp).
    static Result<ChunkedBody> start(ResponseStream& stream, std::uint16_t status,
                                     HeaderList headers);

    Status append(std::string_view bytes);
    // Sends what is gathered and the last chunk.
    Status finish();

  private:
    explicit ChunkedBody(ResponseStream& stream) : stream_(&stream) {}
    Status send_gathered();

    ResponseStream* stream_;
    std::string gathered_;
};

}  // namespace vesk
