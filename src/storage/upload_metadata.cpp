/*
 * Reads one value at a time out of the comma-separated metadata string and cuts it down to what
 * may be handed on. The name and type readers both get their value from metadata_value, then apply
 * their own limits. An unsuitable name loses characters or falls back to the id, while an
 * unsuitable type is dropped whole.
 */
#include "storage/upload_metadata.hpp"

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// Every accepted type starts with a six-character prefix, so no shorter bound is needed.
bool acceptable_media_type(std::string_view type) {
    if (type.size() > kMaxMediaTypeBytes) return false;
    if (!std::all_of(type.begin(), type.end(), [](char c) { return c >= '!' && c <= '~'; }))
        return false;
    return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/");
}

}  // namespace

std::optional<std::string> metadata_value(std::string_view metadata, std::string_view key) {
    // The space ends the key, so "filename" does not match a pair that starts with "filenames ".
    const std::string prefix = std::string(key) + " ";
    while (true) {
        const std::size_t comma = metadata.find(',');
        const std::string_view pair = trim(metadata.substr(0, comma));
        if (pair.starts_with(prefix)) {
            auto decoded = base64_decode(pair.substr(prefix.size()));
            // The first matching pair decides: when it does not decode, a later pair with the same
            // key is not tried.
            if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
            return decoded;
        }
        if (comma == std::string_view::npos) return std::nullopt;
        metadata.remove_prefix(comma + 1);
    }
}

std::string upload_file_name(std::string_view metadata, std::string_view id) {
    std::string name;
    if (auto given = metadata_value(metadata, "filename")) {
        for (char c : *given) {
            // The limit counts characters kept, not characters given. Spaces and the bytes of
            // non-ASCII characters are dropped, so "my cat.png" gives "mycat.png".
            if (name.size() == kMaxFileNameBytes) break;
            if (c >= '!' && c <= '~' && c != '"' && c != '/' && c != '\\') name.push_back(c);
        }
    }
    if (name.empty()) name = std::string(id) + ".bin";
    return name;
}

std::optional<std::string> declared_media_type(std::string_view metadata) {
    auto given = metadata_value(metadata, "filetype");
    if (!given) return std::nullopt;
    std::string type = ascii_lower(*given);
    if (!acceptable_media_type(type)) return std::nullopt;
    return type;
}

}  // namespace vesk
