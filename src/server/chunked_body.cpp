#include "server/chunked_body.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "server/http_response.hpp"

namespace vesk {

namespace {

// A chunk's size line ("10000\r\n" at most) and the line end after its data.
constexpr std::size_t kFramingBytes = 9;

std::string size_line(std::size_t size) {
    char digits[16];
    char* const end = std::to_chars(std::begin(digits), std::end(digits), size, 16).ptr;
    return std::string(digits, end) + "\r\n";
}

}  // namespace

Result<ChunkedBody> ChunkedBody::start(ResponseStream& stream, std::uint16_t status,
                                       HeaderList headers) {
    headers.emplace_back("Transfer-Encoding", "chunked");
    if (auto sent = write_response(stream, status, reason_phrase(status), std::move(headers));
        !sent)
        return fail(sent.error());
    ChunkedBody body(stream);
    body.gathered_.reserve(kChunkBytes + kFramingBytes);
    return body;
}

Status ChunkedBody::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t room = kChunkBytes - gathered_.size();
        gathered_.append(bytes.substr(0, room));
        bytes.remove_prefix(std::min(room, bytes.size()));
        if (gathered_.size() == kChunkBytes)
            if (auto sent = send_gathered(); !sent) return sent;
    }
    return {};
}

Status ChunkedBody::finish() {
    if (auto sent = send_gathered(); !sent) return sent;
    if (stream_->headers_only()) return {};
    return stream_->write_all("0\r\n\r\n");
}

Status ChunkedBody::send_gathered() {
    if (gathered_.empty()) return {};
    // A HEAD answer has the head alone.
    if (!stream_->headers_only()) {
        // Size line, data and the chunk's closing line go out in one write.
        gathered_.insert(0, size_line(gathered_.size()));
        gathered_ += "\r\n";
        if (auto sent = stream_->write_all(gathered_); !sent) return sent;
    }
    gathered_.clear();
    return {};
}

}  // namespace vesk
