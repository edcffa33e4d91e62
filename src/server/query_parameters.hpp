#pragma once

// The paging members of a query string, read alike by every listing that answers a page at a
// time. A malformed value fails the request without an answer; the failure says which member.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/result.hpp"
#include "server/http_request.hpp"

namespace vesk {

struct PageSize {
    std::size_t fallback = 0;  // the size of a page when the query names none
    std::size_t maximum = 0;
};

// "limit": `size.fallback` when absent; otherwise decimal digits (an optional leading "+") for a
// count from 1 to `size.maximum`. Anything else fails with "Query value is invalid.".
Result<std::size_t> page_limit(const TextMap& query, PageSize size);

// "cursor": none when absent; otherwise decimal digits (an optional leading "+") that fit in 64
// bits. Anything else fails with "Cursor is invalid.".
Result<std::optional<std::uint64_t>> page_cursor(const TextMap& query);

}  // namespace vesk
