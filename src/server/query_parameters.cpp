/*
 * Looks up one paging member, parses it as an unsigned 64-bit number and turns a bad value into a
 * failure.
 */
#include "server/query_parameters.hpp"

#include "platform/numbers.hpp"

namespace vesk {

Result<std::size_t> page_limit(const TextMap& query, PageSize size) {
    const auto text = query.find("limit");
    if (text == query.end()) return size.fallback;
    auto limit = parse_unsigned<std::uint64_t>(text->second);
    // Checked at 64 bits, before the narrowing cast, so a huge value cannot wrap into range. With
    // a maximum of 50, both 0 and 51 fail.
    if (!limit || *limit < 1 || *limit > size.maximum) return fail("Query value is invalid.");
    return static_cast<std::size_t>(*limit);
}

Result<std::optional<std::uint64_t>> page_cursor(const TextMap& query) {
    const auto text = query.find("cursor");
    if (text == query.end()) return std::nullopt;
    auto cursor = parse_unsigned<std::uint64_t>(text->second);
    if (!cursor) return fail("Cursor is invalid.");
    return *cursor;
}

}  // namespace vesk
