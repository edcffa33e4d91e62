#include "server/route_paths.hpp"

#include "server/percent_decoding.hpp"

namespace vesk {

namespace {

// Nothing after the prefix is the collection; "/" and a single segment is an item.
std::optional<std::optional<std::string>> item_after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) return std::optional<std::string>{};
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    return std::optional<std::string>(percent_decode(rest));
}

}  // namespace

std::optional<CollectionPath> match_collection(std::string_view path, std::string_view family,
                                               std::string_view legacy_prefix) {
    constexpr std::string_view spaces = "/v1/spaces/";
    if (path.starts_with(spaces)) {
        std::string_view rest = path.substr(spaces.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        auto area = parse_area(rest.substr(0, slash));
        rest.remove_prefix(slash);
        if (!area || !rest.starts_with("/") || !rest.substr(1).starts_with(family)) return std::nullopt;
        auto item = item_after(rest.substr(1), family);
        if (!item) return std::nullopt;
        return CollectionPath{*area, std::move(*item)};
    }
    if (!legacy_prefix.empty()) {
        auto item = item_after(path, legacy_prefix);
        if (item) return CollectionPath{Area::Private, std::move(*item)};
    }
    return std::nullopt;
}

std::vector<std::string_view> split_segments(std::string_view remainder) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t slash = remainder.find('/');
        pieces.push_back(remainder.substr(0, slash));
        if (slash == std::string_view::npos) return pieces;
        remainder.remove_prefix(slash + 1);
    }
}

}  // namespace vesk
