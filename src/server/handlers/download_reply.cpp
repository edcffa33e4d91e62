/*
 * Decides the whole answer to a download without touching the file: status, headers, and the
 * offset and length of the body. download_reply tests the entity tag first, then a range that
 * starts past the end, and only then works out the bytes to send. A range header that cannot be
 * used is ignored and the whole file is sent. Nothing here keeps state, so the same upload and
 * request headers give the same reply.
 */
#include "server/handlers/download_reply.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

std::optional<std::uint64_t> parse_position(std::string_view text) {
    auto value = parse_unsigned<std::uint64_t>(text);
    if (!value) return std::nullopt;
    return *value;
}

std::string media_type_for_extension(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
        {"gif", "image/gif"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
        {"png", "image/png"},       {"webp", "image/webp"}, {"avif", "image/avif"},
        {"aac", "audio/aac"},       {"m4a", "audio/mp4"},   {"mp3", "audio/mpeg"},
        {"oga", "audio/ogg"},       {"ogg", "audio/ogg"},   {"opus", "audio/opus"},
        {"flac", "audio/flac"},     {"wav", "audio/wav"},   {"weba", "audio/webm"},
        {"mp4", "video/mp4"},       {"m4v", "video/mp4"},   {"webm", "video/webm"},
        {"mov", "video/quicktime"},
    }};
    const std::size_t dot = file_name.rfind('.');
    // A name without a dot is looked up whole, so "mp3" gives audio/mpeg. "Photo.JPG" is lowered
    // to "jpg" and found, while "a.tar.gz" is looked up as "gz" and ends as
    // application/octet-stream.
    const std::string extension =
        ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
    for (const auto& [known, type] : kTypes)
        if (known == extension) return std::string(type);
    return "application/octet-stream";
}

}  // namespace

std::string entity_tag(std::string_view id, std::uint64_t size) {
    std::string tag;
    // Room for two quotes, the dash and the 20 digits of the largest 64-bit size, 23 in all, so
    // the appends need no second allocation.
    tag.reserve(id.size() + 24);
    tag.push_back('"');
    // Id "abc" with size 5 gives "abc-5", and the quotes are part of the tag.
    tag.append(id).append("-").append(std::to_string(size)).push_back('"');
    return tag;
}

bool if_none_match_matches(std::optional<std::string_view> header, std::string_view tag) {
    return header && *header == tag;
}

namespace {

struct RangeParts {
    std::string_view start;
    std::string_view end;
};

// The start and end texts of a single "bytes=" range; nothing for no header, another unit, an
// empty file, several ranges or no "-".
std::optional<RangeParts> single_range(std::optional<std::string_view> header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    // Turning away an empty file here is what lets parse_byte_range compute size - 1 without
    // wrapping.
    if (!header || !header->starts_with(kUnit) || size == 0) return std::nullopt;
    const std::string_view spec = header->substr(kUnit.size());
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return RangeParts{spec.substr(0, dash), spec.substr(dash + 1)};
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header,
                                          std::uint64_t size) {
    const auto parts = single_range(header, size);
    if (!parts) return std::nullopt;
    const std::uint64_t last_byte = size - 1;

    if (parts->start.empty()) {
        const auto suffix = parse_position(parts->end);
        if (!suffix || *suffix == 0) return std::nullopt;
        // A suffix range asks for the last bytes: with size 1000, "bytes=-200" gives 800 to 999. A
        // suffix longer than the file is cut to its size, so "bytes=-5000" gives 0 to 999 instead
        // of wrapping below zero.
        return ByteRange{size - std::min(*suffix, size), last_byte};
    }
    const auto start = parse_position(parts->start);
    if (!start) return std::nullopt;
    // A start beyond the file is pulled back to the last byte, so a caller that must refuse such a
    // range has to ask range_starts_past_end first.
    const std::uint64_t first = std::min(*start, last_byte);
    if (parts->end.empty()) return ByteRange{first, last_byte};
    const auto end = parse_position(parts->end);
    // A reversed range such as "bytes=9-5" counts as no range at all.
    if (!end || *end < first) return std::nullopt;
    // Both ends are inclusive. With size 1000, "bytes=900-2000" becomes 900 to 999.
    return ByteRange{first, std::min(*end, last_byte)};
}

bool range_starts_past_end(std::optional<std::string_view> header, std::uint64_t size) {
    const auto parts = single_range(header, size);
    if (!parts || parts->start.empty()) return false;
    const auto start = parse_position(parts->start);
    // With size 1000, a start of 1000 is past the end and 999 is not. A start that is no number
    // gives false, and the header is then ignored.
    return start && *start >= size;
}

std::string download_media_type(std::string_view metadata, std::string_view file_name) {
    if (auto declared = declared_media_type(metadata)) return *declared;
    return media_type_for_extension(file_name);
}

DownloadReply download_reply(const CompletedUpload& upload, std::string_view id,
                             const DownloadRequest& request) {
    const std::uint64_t size = upload.size;
    DownloadReply reply;
    reply.data_path = upload.data_path;
    const std::string tag = entity_tag(id, size);
    reply.headers = {{"ETag", tag}, {"Cache-Control", kDownloadCacheControl}};
    // Tested before the range, so a client whose copy is current gets 304 even if it asked for a
    // part. The body length is not set on this path.
    if (if_none_match_matches(request.if_none_match, tag)) {
        reply.status = 304;
        reply.reason = "Not Modified";
        return reply;
    }

    // Must come before parse_byte_range, which would turn such a start into the last byte and
    // answer 206.
    if (range_starts_past_end(request.range, size)) {
        // A client resuming a download it already has whole learns so from this answer.
        reply.status = 416;
        reply.reason = "Range Not Satisfiable";
        // Replaces the headers set above, so this answer carries neither the entity tag nor the
        // cache policy.
        reply.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return reply;
    }
    const auto range = parse_byte_range(request.range, size);
    reply.status = range ? 206 : 200;
    reply.reason = range ? "Partial Content" : "OK";
    reply.body_offset = range ? range->first : 0;
    // The 1 is added because the last byte is included: 900 to 999 is 100 bytes.
    reply.body_length = range ? range->last - range->first + 1 : size;
    const std::string name = upload_file_name(upload.record.metadata, id);
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    reply.headers.emplace_back("Content-Type", download_media_type(upload.record.metadata, name));
    reply.headers.emplace_back("Content-Length", std::to_string(reply.body_length));
    reply.headers.emplace_back("Content-Disposition", "inline; filename=\"" + name + "\"");
    if (range)
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                        std::to_string(range->last) + "/" +
                                                        std::to_string(size));
    return reply;
}

}  // namespace vesk
