/*
 * Matches request paths against the shapes the routes share and extracts area, item, kind and key.
 * Paths are split on "/" while still encoded and decoded piece by piece afterwards, so an escaped
 * "%2F" never adds a segment. A mismatch is an empty optional, which lets the caller try another
 * route.
 */
#include "server/route_paths.hpp"

#include "server/percent_decoding.hpp"

namespace vesk {

namespace {

// Nothing after the prefix is the collection; "/" and a single segment is an item.
std::optional<std::optional<std::string>> item_after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    // The outer optional says whether the path matched, the inner one whether it names an item. A
    // lone "/" after the prefix gives an item that is an empty string.
    if (rest.empty()) return std::optional<std::string>{};
    // Keeps a longer word from matching: "/filesystem" does not belong to "/files".
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    return std::optional<std::string>(percent_decode(rest));
}

// C0 controls, DEL, and C1 controls as percent decoding writes them (U+0080 to U+009F).
bool is_plain_segment(std::string_view segment) {
    if (segment.empty()) return false;
    for (std::size_t at = 0; at < segment.size(); ++at) {
        const auto byte = static_cast<unsigned char>(segment[at]);
        if (byte < 0x20 || byte == 0x7f || byte == '/') return false;
        // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F, while 0xC2 0xA0 and above
        // are printable or spacing characters and pass.
        if (byte == 0xc2 && at + 1 < segment.size() &&
            static_cast<unsigned char>(segment[at + 1]) <= 0x9f)
            return false;
    }
    return true;
}

}  // namespace

std::optional<CollectionPath> match_collection(std::string_view path, std::string_view family,
                                               std::string_view legacy_prefix) {
    constexpr std::string_view spaces = "/v1/spaces/";
    // A path under this prefix is settled here; the legacy spelling is not tried for it.
    if (path.starts_with(spaces)) {
        std::string_view rest = path.substr(spaces.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        auto area = parse_area(rest.substr(0, slash));
        // The slash stays at the front of `rest`, so the family is compared from position 1.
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

std::optional<MovePath> match_move_path(std::string_view path) {
    constexpr std::string_view prefix = "/v1/storage/move/";
    if (!path.starts_with(prefix)) return std::nullopt;
    const auto pieces = split_segments(path.substr(prefix.size()));
    if (pieces.size() != 3) return std::nullopt;
    const auto area = parse_area(pieces[0]);
    std::string kind = percent_decode(pieces[1]);
    std::string key = percent_decode(pieces[2]);
    // Checked after decoding, because "a%2Fb" is one piece in the path but would become a key
    // containing "/".
    if (!area || !is_plain_segment(kind) || !is_plain_segment(key)) return std::nullopt;
    return MovePath{*area, std::move(kind), std::move(key)};
}

// The pieces are views into the caller's text and must not outlive it. There is at least one: ""
// gives one empty piece, and "a//b" gives "a", "" and "b".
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
