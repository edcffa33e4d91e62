#pragma once

// The two areas of the data directory as callers name them.

#include <optional>
#include <string_view>

#include "storage/payload_store.hpp"

namespace vesk {

enum class Area { Private, Public };

// "private" or "public", exactly.
std::optional<Area> parse_area(std::string_view segment);
const PayloadStore& store_of(const PayloadStores& stores, Area area);

}  // namespace vesk
