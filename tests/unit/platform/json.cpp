/*
 * Checks what json::read makes of small texts: the decoded values when it accepts one, and the
 * exact message, with line and column, when it refuses. Two local records are the targets, and
 * each names its members through a json_members overload. Accepted texts are tested one by one,
 * while most refusals are rows of a table that one parameterized test runs. Messages in that table
 * are compared whole, so a change of wording or of counted position shows up here.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include "platform/json_members.hpp"

namespace vesk {
namespace {

struct Inner {
    static constexpr std::string_view type_name = "Inner";
    std::string name;
};

// The parameter carries only the type, so each record can have its own overload, and
// argument-dependent lookup finds it in this namespace through the template argument.
constexpr auto json_members(std::type_identity<Inner>) {
    return std::tuple{json::required_member("name", &Inner::name)};
}

// One member of each kind the strict reader decodes, with defaults that differ from a zero
// value so that an applied default is visible.
struct Sample {
    static constexpr std::string_view type_name = "Sample";
    std::uint16_t port = 0;
    std::int64_t stamp = -1;
    std::uint64_t size = 7;
    std::optional<std::string> note;
    bool flag = false;
    std::vector<Inner> items;
};

constexpr auto json_members(std::type_identity<Sample>) {
    return std::tuple{json::required_member("port", &Sample::port),
                      json::defaulted_member("stamp", &Sample::stamp),
                      json::defaulted_member("size", &Sample::size),
                      json::optional_member("note", &Sample::note),
                      json::defaulted_member("flag", &Sample::flag),
                      json::defaulted_member("items", &Sample::items)};
}

TEST(StrictJson, ReadsMembersAndAppliesDefaults) {
    // The unknown member holds an array and an object, so skipping it takes a walk over nested
    // values; null for an optional member leaves it empty.
    auto sample = json::read<Sample>(R"({"port": 8080, "unknown": [1, {"x": 2}], "note": null})");
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->port, 8080);
    EXPECT_EQ(sample->stamp, -1);
    EXPECT_EQ(sample->size, 7u);
    EXPECT_FALSE(sample->note);
    EXPECT_TRUE(sample->items.empty());
}

TEST(StrictJson, NestedRecordsInArrays) {
    auto sample = json::read<Sample>(R"({"port": 1, "items": [{"name": "a"}, {"name": "b"}]})");
    ASSERT_TRUE(sample) << sample.error();
    ASSERT_EQ(sample->items.size(), 2u);
    EXPECT_EQ(sample->items[1].name, "b");
}

struct Refusal {
    const char* text;
    const char* message;
};

class StrictJsonRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(StrictJsonRefusal, GivesTheReadersMessage) {
    auto sample = json::read<Sample>(GetParam().text);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error(), GetParam().message);
}

// A missing member is known only at the closing brace, so {"size": 1} reports column 11, its last
// character. A duplicate is reported at the end of the second key: in {"port": 1, "port": 2} its
// closing quote is column 18. A refused number gives the column just after its digits (65536 fills
// 10 to 14, reported as 15), a refused string or null its own last character.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictJsonRefusal,
    testing::Values(
        Refusal{R"({"size": 1})", "missing field `port` at line 1 column 11"},
        Refusal{"{\n  \"size\": 1\n}", "missing field `port` at line 3 column 1"},
        Refusal{R"({"port": 1, "port": 2})", "duplicate field `port` at line 1 column 18"},
        Refusal{R"({"port": 65536})",
                "invalid value: integer `65536`, expected u16 at line 1 column 15"},
        Refusal{R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 12"},
        Refusal{R"({"port": 1.0})",
                "invalid type: floating point `1.0`, expected u16 at line 1 column 13"},
        Refusal{R"({"port": "80"})",
                "invalid type: string \"80\", expected u16 at line 1 column 13"},
        Refusal{R"({"port": 1, "stamp": 9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
        Refusal{R"({"port": 1, "size": null})",
                "invalid type: null, expected u64 at line 1 column 24"},
        Refusal{R"({"port": 1, "flag": 1})",
                "invalid type: integer `1`, expected a boolean at line 1 column 22"},
        Refusal{R"({"port": 1, "items": [{"name": "a"}, {}]})",
                "missing field `name` at line 1 column 39"},
        Refusal{R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 3"},
        Refusal{"", "EOF while parsing a value at line 1 column 0"},
        Refusal{R"({"port": 1)", "EOF while parsing an object at line 1 column 10"},
        Refusal{R"([1, 2)", "EOF while parsing a list at line 1 column 5"},
        Refusal{R"({"port": 1} x)", "trailing characters at line 1 column 13"}));

TEST(StrictJson, DuplicateInsideNestedObjectIsRefused) {
    auto sample = json::read<Sample>(R"({"port": 1, "items": [{"name": "a", "name": "b"}]})");
    ASSERT_FALSE(sample);
    EXPECT_NE(sample.error().find("duplicate field `name`"), std::string::npos);
}

TEST(StrictJson, LargestUnsignedFits) {
    // The size is beyond the signed 64-bit range, so a reader that went through std::int64_t would
    // lose it.
    auto sample = json::read<Sample>(R"({"port": 65535, "size": 18446744073709551615})");
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->size, UINT64_MAX);
}

}  // namespace
}  // namespace vesk
