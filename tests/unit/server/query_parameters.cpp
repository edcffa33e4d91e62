/*
 * Runs page_limit and page_cursor over tables of query texts, some accepted and some refused. Each
 * row puts its text into a small query map, beside an unrelated parameter, and compares the parsed
 * number or the error message.
 */
#include "server/query_parameters.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The first number is the limit used when the query has none, the second the largest accepted: for
// kPosts no limit gives 20, 50 passes and 51 fails.
constexpr PageSize kPosts{20, 50};
constexpr PageSize kMessages{40, 50};

struct LimitCase {
    std::optional<std::string> text;  // absent: no "limit" in the query
    PageSize size;
    std::optional<std::size_t> limit;  // absent: the request fails
};

TEST(QueryParameters, PageLimits) {
    const LimitCase cases[] = {
        {std::nullopt, kPosts, 20},
        {std::nullopt, kMessages, 40},
        {"1", kPosts, 1},
        {"50", kPosts, 50},
        {"50", kMessages, 50},
        {"+7", kPosts, 7},
        {"007", kMessages, 7},
        {"0", kPosts, std::nullopt},
        {"51", kPosts, std::nullopt},
        {"51", kMessages, std::nullopt},
        {"", kPosts, std::nullopt},
        {"+", kPosts, std::nullopt},
        {"-1", kPosts, std::nullopt},
        {" 5", kPosts, std::nullopt},
        {"5 ", kPosts, std::nullopt},
        {"5x", kPosts, std::nullopt},
        {"1e1", kPosts, std::nullopt},
        {"0x10", kPosts, std::nullopt},
        {"18446744073709551616", kPosts, std::nullopt},  // 2^64 does not wrap round to 0
        {"18446744073709551621", kPosts, std::nullopt},  // nor to 5
        {"4294967301", kPosts, std::nullopt},            // 2^32 + 5 is not 5 either
    };
    for (const LimitCase& expected : cases) {
        // The cursor is there in every row, so a missing limit must fall back to the default even
        // though the map is not empty.
        TextMap query{{"cursor", "3"}};
        if (expected.text) query["limit"] = *expected.text;
        const auto limit = page_limit(query, expected.size);
        const std::string label = expected.text.value_or("(absent)");
        if (!expected.limit) {
            // The message is built only when the assertion fails, so *limit is read only when it
            // holds a number.
            ASSERT_FALSE(limit.has_value()) << label << " gave " << *limit;
            EXPECT_EQ(limit.error(), "Query value is invalid.") << label;
            continue;
        }
        ASSERT_TRUE(limit.has_value()) << label << ": " << limit.error();
        EXPECT_EQ(*limit, *expected.limit) << label;
    }
}

struct CursorCase {
    std::optional<std::string> text;
    // Empty both for a refused text and for a query without a cursor, which is accepted; the flag
    // below tells the two apart.
    std::optional<std::uint64_t> cursor;  // when the text is accepted
    bool accepted = true;
};

TEST(QueryParameters, PageCursors) {
    const CursorCase cases[] = {
        {std::nullopt, std::nullopt},
        {"0", 0},
        {"+21", 21},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt, false},
        {"", std::nullopt, false},
        {"abc", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"2.5", std::nullopt, false},
    };
    for (const CursorCase& expected : cases) {
        TextMap query{{"limit", "5"}};
        if (expected.text) query["cursor"] = *expected.text;
        const auto cursor = page_cursor(query);
        const std::string label = expected.text.value_or("(absent)");
        if (!expected.accepted) {
            ASSERT_FALSE(cursor.has_value()) << label;
            EXPECT_EQ(cursor.error(), "Cursor is invalid.") << label;
            continue;
        }
        ASSERT_TRUE(cursor.has_value()) << label << ": " << cursor.error();
        // Compares two optionals, so a missing cursor must come back as success with no value, not
        // as 0.
        EXPECT_EQ(*cursor, expected.cursor) << label;
    }
}

}  // namespace
}  // namespace vesk
