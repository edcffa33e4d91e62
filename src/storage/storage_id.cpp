/*
 * Checks ids byte by byte and splits names at a dot. The views from split_file_name point into the
 * caller's text, which must outlive them.
 */
#include "storage/storage_id.hpp"

namespace vesk {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<StorageId> StorageId::parse(std::string_view text) {
    if (!is_storage_id(text)) return std::nullopt;
    return StorageId(std::string(text));
}

bool is_storage_id(std::string_view text) {
    if (text.size() != kStorageIdLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4 and 4 digits put the hyphens at 8, 8+1+4=13, 18 and 23.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

FileNameParts split_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    // A trailing dot gives an empty extension, not an absent one.
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace vesk
