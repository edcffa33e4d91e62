#pragma once

// Writing the one answer of a connection. Every answer ends with the content length, the
// cross-origin headers and "Connection: close", in that order, after the handler's own headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "server/http_headers.hpp"
#include "server/response_stream.hpp"

namespace vesk {

// "OK", "Not Found", ... for the statuses the node uses; "Ostrel Vesk Response" for any other.
std::string_view reason_phrase(std::uint16_t status);

// Writes status line, headers and body. Without a body, "Content-Length: 0" is added unless the
// handler set a content length itself (a HEAD answer, or a file sent afterwards with
// `ResponseStream::send_file`) or a transfer coding (chunked_body.hpp). On a headers-only stream
// (HEAD) the body is counted in the content length but not sent.
Status write_response(ResponseStream& stream, std::uint16_t status, std::string_view reason,
                      HeaderList headers, std::optional<std::string_view> body = std::nullopt);

// Compact JSON with the JSON content type and the table's reason phrase.
Status respond_json(ResponseStream& stream, std::uint16_t status, const json::Json& value,
                    HeaderList headers = {});
Status respond_json(ResponseStream& stream, std::uint16_t status, const json::OrderedJson& value,
                    HeaderList headers = {});
// {"error": message}
Status respond_error(ResponseStream& stream, std::uint16_t status, std::string_view message);

}  // namespace vesk
