/*
 * Maps an exact, case-sensitive name to its area, so "Public" gives none, and an area to its
 * store.
 */
#include "storage/area.hpp"

namespace vesk {

std::optional<Area> parse_area(std::string_view segment) {
    if (segment == "private") return Area::Private;
    if (segment == "public") return Area::Public;
    return std::nullopt;
}

const PayloadStore& store_of(const PayloadStores& stores, Area area) {
    return area == Area::Private ? stores.private_store : stores.public_store;
}

}  // namespace vesk
