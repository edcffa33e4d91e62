/*
 * Decodes the header describing a moved file and rebuilds it as the record the store keeps, giving
 * nothing as soon as a step fails.
 */
#include "server/handlers/move_metadata.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "platform/crypto.hpp"
#include "platform/json_members.hpp"

namespace vesk {

namespace {

struct MoveFileMetadata {
    std::int64_t created_at = 0;
    std::optional<std::string> mime_type;
    std::string name;
    std::string owner;

    static constexpr std::string_view type_name = "MoveFileMetadata";
};

// Ties JSON names to fields for json::read. Only mimeType may be missing; an object lacking one of
// the others is refused.
constexpr auto json_members(std::type_identity<MoveFileMetadata>) {
    return std::tuple{
        json::required_member("createdAt", &MoveFileMetadata::created_at),
        json::optional_member("mimeType", &MoveFileMetadata::mime_type),
        json::required_member("name", &MoveFileMetadata::name),
        json::required_member("owner", &MoveFileMetadata::owner),
    };
}

std::string standard_base64(std::string_view text) {
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<MovedFile> moved_file_from_header(std::string_view header) {
    const auto text = base64url_decode(header);
    if (!text) return std::nullopt;
    auto metadata = json::read<MoveFileMetadata>(*text);
    if (!metadata || metadata->created_at < 0) return std::nullopt;
    MovedFile file;
    // The header is URL-safe base64, but the values inside the metadata string use the standard
    // alphabet. The name "cat" with type "image/png" becomes "filename Y2F0,filetype
    // aW1hZ2UvcG5n"; an absent or empty type leaves out the second part.
    file.metadata = "filename " + standard_base64(metadata->name);
    if (metadata->mime_type && !metadata->mime_type->empty())
        file.metadata += ",filetype " + standard_base64(*metadata->mime_type);
    file.created_at = metadata->created_at;
    // An empty owner in the JSON leaves the file's owner at its default instead of storing an
    // empty name.
    if (!metadata->owner.empty()) file.owner = std::move(metadata->owner);
    return file;
}

}  // namespace vesk
