#pragma once

// What a download of a completed upload answers: status, headers and the byte span of the data
// file to send. Finding the upload is the store's work, sending the bytes the handler's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_headers.hpp"
#include "storage/upload_metadata.hpp"
#include "storage/uploads.hpp"

namespace vesk {

inline constexpr const char* kDownloadCacheControl = "private, max-age=31536000, immutable";

// A double quote, the id, "-", the size in decimal, a double quote.
std::string entity_tag(std::string_view id, std::uint64_t size);

// Byte-for-byte equality with the tag: no lists, no weak tags, no "*".
bool if_none_match_matches(std::optional<std::string_view> header, std::string_view tag);

// Inclusive positions of the one range to serve.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};

// The range a "range" header asks for in a file of `size` bytes, or nothing when the whole file
// is to be sent (no header, several ranges, an unusable one). A start past the end is clamped to
// the last byte here; `range_starts_past_end` tells that case apart.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header,
                                          std::uint64_t size);

// A single "bytes=" range of a non-empty file whose start is at or past its end: the one range
// answered 416 (every other unusable range means the whole file).
bool range_starts_past_end(std::optional<std::string_view> header, std::uint64_t size);

// An image, video or audio "filetype" from the metadata, else the type the file name's extension
// maps to, else "application/octet-stream".
std::string download_media_type(std::string_view metadata, std::string_view file_name);

struct DownloadRequest {
    std::optional<std::string_view> if_none_match;
    std::optional<std::string_view> range;
};

struct DownloadReply {
    std::uint16_t status = 200;  // 200, 206, 304 or 416
    std::string reason;          // "OK", "Partial Content", "Not Modified", "Range Not Satisfiable"
    // In sending order, "Content-Length" included for 200 and 206; 416 has only "Content-Range"
    // and is sent with a JSON error body.
    HeaderList headers;
    std::filesystem::path data_path;
    std::uint64_t body_offset = 0;  // first byte of the file to send
    std::uint64_t body_length = 0;  // bytes to send for GET; 0 for 304; HEAD sends none
};

// The answer for `upload`, stored under `id`: 304 when the request's tag matches, else 416 for a
// range that starts past the end, else 206 for one satisfiable range, else 200.
DownloadReply download_reply(const CompletedUpload& upload, std::string_view id,
                             const DownloadRequest& request);

}  // namespace vesk
