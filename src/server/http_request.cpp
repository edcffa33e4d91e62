/*
 * Reads one HTTP/1 request from a connection and gives access to its body. The head is read line
 * by line under a size limit and a deadline, then its target, headers and length are taken apart
 * into a Request. Some problems fail the read without a response, while ambiguous framing is
 * remembered and answered once the rest of the head has passed its checks. The body is not read
 * here: BodyReader takes over the connection, counts down the declared length and sends the
 * interim answer when the first body bytes are asked for.
 */
#include "server/http_request.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include "platform/numbers.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "server/http_response.hpp"
#include "server/lingering_close.hpp"
#include "server/percent_decoding.hpp"

namespace vesk {

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kBodyEndedEarly = "failed to fill whole buffer";
// The empty line ends the interim answer; the final response follows on the same connection.
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

Status set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    const auto milliseconds = timeout.count();
    timeval value{};
    // The system wants whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500,000
    // µs.
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return fail(last_os_error());
    return {};
}

// Reads the request head line by line while keeping the running byte total under the limit.
class HeadReader {
  public:
    explicit HeadReader(ConnectionReader& connection) : connection_(connection) {}

    // The next line without its terminator, or nothing at end of stream.
    Result<std::optional<std::string>> next_line() {
        std::string line;
        // Allows one byte more than the limit leaves, so that an oversized head pushes the total
        // past the maximum and is told apart from one that fits exactly. The subtraction cannot
        // wrap, because a call that goes over the limit fails and the callers stop there.
        auto read = connection_.read_line(line, kMaxRequestHeadBytes - total_ + 1);
        if (!read) return fail(std::move(read.error()));
        if (*read == 0) return std::optional<std::string>{};
        total_ += *read;
        if (total_ > kMaxRequestHeadBytes) return fail("Request headers are too large.");
        // Checked for each line before it is split, so names, values and the target are all valid
        // UTF-8 as received.
        if (!is_valid_utf8(line)) return fail(std::string(kInvalidUtf8));
        // Only the length of the stripped view is used, so the resize does not depend on a view
        // into the string it changes.
        line.resize(strip_line_end(line).size());
        return std::optional<std::string>(std::move(line));
    }

  private:
    ConnectionReader& connection_;
    std::size_t total_ = 0;
};

// A head that is answered with a refusal rather than closed silently: where its body ends is
// ambiguous (a proxy in front of the node may see it differently), so none of it is read.
struct FramingRefusal {
    std::uint16_t status;
    std::string_view message;
};

// These names all declare how long the body is, so each is held to the rule on repeated values.
bool is_length_header(std::string_view name) {
    return name == "content-length" || name == "x-ostrel-chunk-length" ||
           name == "x-movaquintero-chunk-length";
}

std::optional<FramingRefusal> framing_problem(std::string_view raw_name, std::string_view name,
                                              std::string_view value, const TextMap& earlier) {
    // Must come before the next check, which a leading space or tab would also fail, with a less
    // fitting message.
    if (raw_name.starts_with(' ') || raw_name.starts_with('\t'))
        return FramingRefusal{400, "Folded header lines are not supported."};
    if (trim(raw_name) != raw_name)
        return FramingRefusal{400, "White space between a header name and its colon is not allowed."};
    if (name == "transfer-encoding")
        return FramingRefusal{501, "Transfer-Encoding is not supported; send a Content-Length."};
    if (is_length_header(name)) {
        const auto found = earlier.find(name);
        // Values are compared as text: a repeated "10" is accepted, while "10" followed by "010"
        // is refused even though the numbers are equal.
        if (found != earlier.end() && found->second != value)
            return FramingRefusal{400, "Content-Length is given more than once with different values."};
    }
    return std::nullopt;
}

// Reads every header line; the first framing problem is kept for the caller to answer once the
// whole head has passed the checks that close a connection silently.
Status read_headers(HeadReader& head, TextMap& headers, std::optional<FramingRefusal>& refusal) {
    for (;;) {
        auto line = head.next_line();
        if (!line) return fail(std::move(line.error()));
        if (!*line || (*line)->empty()) return {};
        const std::string_view text = **line;
        // Splits at the first colon, so a value may contain more of them: "Host: a:80" gives the
        // value "a:80".
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return fail("Malformed header.");
        const std::string_view raw_name = text.substr(0, colon);
        // Names are stored in lower case, which is why `Request::header` wants its argument in
        // lower case.
        std::string name = ascii_lower(trim(raw_name));
        std::string value(trim(text.substr(colon + 1)));
        // Has to run before the insertion, so that the map still holds the earlier value to
        // compare with, and before name and value are moved away. The first problem found is kept.
        if (!refusal) refusal = framing_problem(raw_name, name, value, headers);
        // For a repeated header the last value wins.
        headers.insert_or_assign(std::move(name), std::move(value));
    }
}

TextMap decode_query(std::string_view query) {
    TextMap values;
    // Pieces are cut at the separators before decoding, so an encoded "%26" or "%3D" stays part of
    // its key or value. "a=1&&b&a=2" gives "a" the value "2" and "b" an empty value; the empty
    // piece is skipped.
    while (!query.empty()) {
        const std::size_t ampersand = query.find('&');
        const std::string_view piece = query.substr(0, ampersand);
        query =
            ampersand == std::string_view::npos ? std::string_view{} : query.substr(ampersand + 1);
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        const std::string_view key = piece.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        values.insert_or_assign(percent_decode(key), percent_decode(value));
    }
    return values;
}

Result<std::uint64_t> content_length(const TextMap& headers) {
    // The first name present in this order decides. If its value is not a number the request
    // fails, without trying the next name.
    for (std::string_view name :
         {"content-length", "x-ostrel-chunk-length", "x-movaquintero-chunk-length"}) {
        const auto found = headers.find(name);
        if (found == headers.end()) continue;
        auto length = parse_unsigned<std::uint64_t>(found->second);
        if (!length) return fail("Content-Length is invalid.");
        return *length;
    }
    // Without a length header the body counts as empty.
    return 0;
}

// HTTP/1.0 clients cannot take an interim answer, and the node knows no other expectation; an
// unknown one is ignored rather than refused, so the final answers stay what they are.
bool awaits_continue(std::string_view version, const TextMap& headers) {
    const auto found = headers.find("expect");
    return version != "HTTP/1.0" && found != headers.end() &&
           ascii_lower(found->second) == "100-continue";
}

}  // namespace

Status BodyReader::send_continue_once() {
    if (!awaits_continue_) return {};
    // Cleared before the write, so the interim answer is tried once even if sending fails.
    awaits_continue_ = false;
    return ResponseStream::borrowing(connection_->fd()).write_all(kContinueAnswer);
}

Result<std::size_t> BodyReader::read(char* buffer, std::size_t size) {
    // Caps the read at what is left of the body, so bytes after it are not consumed: a 4096-byte
    // buffer with 100 bytes remaining asks for 100. The result is at most `size`, so the cast
    // loses nothing.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    // An empty or finished body returns before the interim answer, which would invite bytes nobody
    // reads.
    if (wanted == 0) return 0;
    // Sent on the first real read, so a handler that refuses the request without touching the body
    // does not ask the client to send it.
    if (auto sent = send_continue_once(); !sent) return fail(std::move(sent.error()));
    auto read = connection_->read(buffer, wanted);
    if (read) remaining_ -= *read;
    return read;
}

Status BodyReader::read_exact(char* buffer, std::size_t size) {
    while (size > 0) {
        auto read = this->read(buffer, size);
        if (!read) return fail(std::move(read.error()));
        // Zero means that the connection ended or that the declared body is used up; either way
        // the buffer cannot be filled.
        if (*read == 0) return fail(std::string(kBodyEndedEarly));
        buffer += *read;
        size -= *read;
    }
    return {};
}

const std::string* Request::header(std::string_view lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? nullptr : &found->second;
}

const std::string* Request::query_value(std::string_view key) const {
    const auto found = query.find(key);
    return found == query.end() ? nullptr : &found->second;
}

// Nothing, as opposed to a failure, means there is no request to serve: the client closed before
// sending one, or the refusal has already been answered here.
Result<std::optional<Request>> read_request(UniqueFd connection, const RequestTiming& timing) {
    if (auto status = set_receive_timeout(connection.get(), timing.receive_timeout); !status)
        return fail(std::move(status.error()));
    // The reader takes over the socket and lives on the heap, so it can later pass to the body
    // without changing its address.
    auto reader = std::make_unique<ConnectionReader>(std::move(connection));
    reader->set_deadline_from_first_byte(timing.head_deadline, timing.receive_timeout,
                                         *timing.clock);
    HeadReader head(*reader);

    auto request_line = head.next_line();
    if (!request_line) return fail(std::move(request_line.error()));
    if (!*request_line) return std::optional<Request>{};
    const std::vector<std::string_view> words = split_whitespace(**request_line);
    // Method, target and version must all be there. The prefix accepts "HTTP/1.0" and "HTTP/1.1"
    // but not "HTTP/2".
    if (words.size() != 3 || !words[2].starts_with("HTTP/1."))
        return fail("Malformed request line.");

    TextMap headers;
    std::optional<FramingRefusal> refusal;
    if (auto status = read_headers(head, headers, refusal); !status)
        return fail(std::move(status.error()));
    // The head is complete, so its deadline must not cut off a long body.
    reader->lift_deadline();

    const std::string_view target = words[1];
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // Two dots in a row are refused anywhere in the path, so "/a..b" fails as well as "/../a".
    if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos)
        return fail("Malformed path.");
    TextMap query =
        question == std::string_view::npos ? TextMap{} : decode_query(target.substr(question + 1));

    // Comes before the refusal is answered, so an invalid length fails without a response even
    // when a framing problem was found.
    auto length = content_length(headers);
    if (!length) return fail(std::move(length.error()));

    // Upper case is set before the comparison with "HEAD" below, and lets handlers compare the
    // method directly.
    std::string method = ascii_upper(words[0]);
    // The request's body reader owns the socket and outlives the response: `Request` declares it
    // first.
    auto response = ResponseStream::borrowing(reader->fd(), method == "HEAD");

    // Taken now because the headers are moved into the Request further down.
    const bool continue_expected = awaits_continue(words[2], headers);
    if (refusal) {
        if (auto answered = respond_error(response, refusal->status, refusal->message); !answered)
            return fail(std::move(answered.error()));
        // None of the body was read, and the client may be sending it still.
        linger_before_close(reader->fd(), *timing.clock, {.time = timing.linger_time});
        return std::optional<Request>{};
    }

    // The length and the interim-answer flag were worked out earlier, so moving the headers and
    // the reader here leaves nothing that still needs them.
    return std::optional<Request>(Request{
        .method = std::move(method),
        .path = std::string(path),
        .query = std::move(query),
        .headers = std::move(headers),
        .content_length = *length,
        .body = BodyReader(std::move(reader), *length, continue_expected),
        .response = std::move(response),
    });
}

Result<std::string> read_json_body(Request& request, std::uint64_t maximum) {
    // Tested before the buffer is allocated, so its size is bounded by `maximum` and not by what
    // the client declares. An empty body is refused too.
    if (request.content_length == 0 || request.content_length > maximum)
        return fail("Request body is invalid.");
    std::string body(static_cast<std::size_t>(request.content_length), '\0');
    if (auto status = request.body.read_exact(body.data(), body.size()); !status)
        return fail(std::move(status.error()));
    return body;
}

}  // namespace vesk
