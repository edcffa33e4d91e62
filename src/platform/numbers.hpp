/*
 * Parses unsigned decimal text with distinct errors for empty, malformed and too large input, and
 * adds or subtracts 64-bit values by clamping at the ends of the range instead of wrapping.
 */
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

// Decimal digits with an optional leading "+", as typed by a user or sent in a header.
template <std::unsigned_integral T>
Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    // Reached by a lone "+".
    if (text.empty()) return fail("invalid digit found in string");
    T value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        // After an overflow the loop goes on checking digits without computing, so for an 8-bit
        // type "300" is too large, but "300x" is an invalid digit.
        if (!overflow) {
            overflow = __builtin_mul_overflow(value, T{10}, &value) ||
                       __builtin_add_overflow(value, static_cast<T>(c - '0'), &value);
        }
    }
    if (overflow) return fail("number too large to fit in target type");
    return value;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace vesk
