/*
 * Checks both directions between byte counts and size text with tables of examples. format_size
 * turns a count into text with one decimal from KiB upwards, and parse_storage_size reads a number
 * with an optional unit. The parser gives either a byte count or one of three fixed messages.
 */
#include "platform/sizes.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(FormatSize, Table) {
    // TiB is the largest unit, so 2^50 bytes print as 1024.0 TiB and do not move on to a higher
    // one.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},  // rounding never moves to the next unit
        {10737418240ull, "10.0 GiB"},
        {1ull << 50, "1024.0 TiB"},
        {1ull << 51, "2048.0 TiB"},
        {UINT64_MAX, "16777216.0 TiB"},
        {1126, "1.1 KiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ParseStorageSize, Accepted) {
    // A lone M or G and the iB forms count in powers of 1024, KB, MB and GB in powers of 1000:
    // 0.5M is 524288, but 500 mb is 500000000. 17179869184G is exactly 2^64, one more than fits,
    // and is clamped to UINT64_MAX.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"10GiB", 10737418240ull},
        {"10 gib", 10737418240ull},
        {"10g", 10737418240ull},
        {"  10 G  ", 10737418240ull},
        {"1.5GB", 1500000000ull},
        {"1e3KB", 1000000ull},
        {"0.5M", 524288ull},
        {"2048", 2048ull},
        {"500 mb", 500000000ull},
        {"1kib", 1024ull},
        {".5kib", 512ull},
        {"2.5", 3ull},  // halves round away from zero
        {"-0", 0ull},
        {"17179869184G", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},
    };
    for (const auto& [text, bytes] : cases) {
        auto parsed = parse_storage_size(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, bytes) << text;
    }
}

TEST(ParseStorageSize, Refused) {
    // 17179869185G lies a whole GiB above 2^64, so it is refused and not clamped. K and T alone
    // are no units, although M and G are.
    const std::pair<const char*, const char*> cases[] = {
        {"-1G", "Storage value must be a non-negative number."},
        {"inf", "Storage value must be a non-negative number."},
        {"NaN", "Storage value must be a non-negative number."},
        {"16777216TiB", "Storage value is invalid."},
        {"10B", "Storage value is invalid."},
        {"5K", "Storage value is invalid."},
        {"1T", "Storage value is invalid."},
        {"", "Storage value is invalid."},
        {"G", "Storage value is invalid."},
        {".", "Storage value is invalid."},
        {"0x10", "Storage value is invalid."},
        {"1 0", "Storage value is invalid."},
        {"17179869185G", "Storage value is too large."},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_storage_size(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), message) << text;
    }
}

}  // namespace
}  // namespace vesk
