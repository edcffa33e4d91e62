#pragma once

// Path shapes of the route table. A family prefix followed by nothing addresses the collection;
// followed by "/" and one segment it addresses one item.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/access_control.hpp"

namespace vesk {

struct CollectionPath {
    Area area = Area::Private;
    std::optional<std::string> item;  // percent-decoded; absent for the collection itself
};

// "/v1/spaces/{area}/<family>[/<item>]", or the legacy spelling `legacy_prefix` for the private
// area (e.g. "/files" or "/v1/files"). Paths with more segments do not match.
std::optional<CollectionPath> match_collection(std::string_view path, std::string_view family,
                                               std::string_view legacy_prefix);

// "/v1/storage/move/{area}/{kind}/{key}": exactly three segments, kind and key percent-decoded,
// non-empty and free of "/" and control characters.
struct MovePath {
    Area area = Area::Private;
    std::string kind;
    std::string key;
};
std::optional<MovePath> match_move_path(std::string_view path);

// The pieces of `remainder` split on "/", with empty pieces kept as empty strings.
std::vector<std::string_view> split_segments(std::string_view remainder);

}  // namespace vesk
