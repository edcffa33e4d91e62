#pragma once

// One HTTP/1.1 request per connection: the head is parsed into a `Request`; the body stays on
// the connection for the handler to stream; the answer goes out through `Request::response`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/node_settings.hpp"
#include "platform/byte_source.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/unique_fd.hpp"
#include "server/connection_reader.hpp"
#include "server/response_stream.hpp"

namespace vesk {

// Request line plus header lines, terminators and the closing blank line included.
inline constexpr std::size_t kMaxRequestHeadBytes = 32768;

using TextMap = std::map<std::string, std::string, std::less<>>;

// The body of one request: the bytes that follow the head, up to the declared content length.
// It reports end of stream once that many bytes were read, or earlier when the peer stops
// sending; telling those apart is the reader's job (compare with `remaining()`).
//
// A client that sent "Expect: 100-continue" holds its body back until it is told to go on. The
// interim "HTTP/1.1 100 Continue" goes out with the first read, so it follows every check made
// before the body (authentication, gates, the handler's own), and a request refused by one of
// them gets its final answer alone.
class BodyReader final : public ByteSource {
  public:
    BodyReader(std::unique_ptr<ConnectionReader> connection, std::uint64_t length,
               bool awaits_continue = false)
        : connection_(std::move(connection)),
          remaining_(length),
          awaits_continue_(awaits_continue && length > 0) {}

    Result<std::size_t> read(char* buffer, std::size_t size) override;
    // Exactly `size` bytes, or the failure "failed to fill whole buffer" when the body ends first.
    Status read_exact(char* buffer, std::size_t size);
    std::uint64_t remaining() const { return remaining_; }

  private:
    Status send_continue_once();

    std::unique_ptr<ConnectionReader> connection_;
    std::uint64_t remaining_;
    bool awaits_continue_;
};

struct Request {
    std::string method;  // ASCII upper case
    std::string path;    // before the first "?", not percent-decoded
    TextMap query;       // percent-decoded; a repeated key keeps its last value
    TextMap headers;     // names in ASCII lower case, values trimmed; the last repetition wins
    std::uint64_t content_length = 0;
    BodyReader body;
    ResponseStream response;

    // The value of a header, looked up by its lower-case name.
    const std::string* header(std::string_view lower_case_name) const;
    const std::string* query_value(std::string_view key) const;
};

// How long reading a request may take, and the clock that times it.
struct RequestTiming {
    // The longest silence during any single read.
    std::chrono::milliseconds receive_timeout = NodeSettings{}.receive_timeout;
    // The whole head must arrive within this time of its first byte.
    std::chrono::milliseconds head_deadline = NodeSettings{}.head_deadline;
    // How long a connection answered without its body being read keeps discarding that body.
    std::chrono::milliseconds linger_time = NodeSettings{}.linger_time;
    const Clock* clock = &system_clock();
};

// Reads the head of the one request a connection carries. No request (an empty optional) when
// the peer closed without sending a byte, or when the head was refused with an answer because
// its body framing is ambiguous (Transfer-Encoding, conflicting lengths, white space before a
// colon, folded lines): such a request is answered 400 or 501 before any body byte is read, and
// what the client still sends is discarded for the linger time at most before the close. A
// failure for anything malformed, too large, timed out or cut short. Either way without a
// request, the connection is closed on return.
Result<std::optional<Request>> read_request(UniqueFd connection, const RequestTiming& timing = {});

// The whole body of a request whose content length is 1 to `maximum` bytes; any other length
// fails with "Request body is invalid.".
Result<std::string> read_json_body(Request& request, std::uint64_t maximum);

// The body read as above and decoded by the strict JSON reader, whose message a failure carries.
template <class T>
Result<T> read_json_record(Request& request, std::uint64_t maximum) {
    auto body = read_json_body(request, maximum);
    if (!body) return fail(std::move(body.error()));
    return json::read<T>(*body);
}

}  // namespace vesk
