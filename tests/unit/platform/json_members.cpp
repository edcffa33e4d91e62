/*
 * Checks that one list of members per record type drives both writing and reading. json_members
 * ties each key to a field and to a rule for its absence; record_text writes in the order of that
 * list, record_value builds a value whose dump is sorted by key, and json::read fills a record by
 * the same list. Part and Whole exercise nesting and the rules for absence, Setting and Limits the
 * flat parts, extra spellings and paths.
 */
#include "platform/json_members.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk {
namespace {

struct Part {
    std::string name;
    std::optional<std::uint32_t> width;

    static constexpr std::string_view type_name = "Part";
    // The defaulted comparison of Whole needs this one for its vector and its optional of Part.
    bool operator==(const Part&) const = default;
};

struct Whole {
    std::vector<Part> parts;
    std::string zone;
    std::int64_t at = 0;
    std::optional<Part> cover;
    std::optional<std::string> alias;
    std::optional<std::string> note;

    static constexpr std::string_view type_name = "Whole";
    bool operator==(const Whole&) const = default;
};

// Deliberately not in ascending key order, so that the stored order is visibly the list's.
constexpr auto json_members(std::type_identity<Part>) {
    return std::tuple{json::required_member("name", &Part::name),
                      json::optional_member("width", &Part::width)};
}

constexpr auto json_members(std::type_identity<Whole>) {
    // The kinds differ when there is no value: optional_member leaves the key out, nullable_member
    // writes null, and defaulted_member still writes the field but lets a text omit it. The
    // required ones must be present on reading.
    return std::tuple{json::required_member("zone", &Whole::zone),
                      json::required_member("parts", &Whole::parts),
                      json::defaulted_member("at", &Whole::at),
                      json::optional_member("cover", &Whole::cover),
                      json::optional_member("alias", &Whole::alias),
                      json::nullable_member("note", &Whole::note)};
}

Whole full() {
    // The values follow the order of the fields, parts first, not that of the list, which starts
    // with zone. One part has a width and the other none, so both forms appear in the written
    // text.
    return {{{"b", 7}, {"a", std::nullopt}}, "z", -3, Part{"c", 9}, "x", "n"};
}

TEST(JsonMembers, WrittenInListOrderOrSortedByKey) {
    EXPECT_EQ(json::record_text(full()),
              R"({"zone":"z","parts":[{"name":"b","width":7},{"name":"a"}],"at":-3,)"
              R"("cover":{"name":"c","width":9},"alias":"x","note":"n"})");
    EXPECT_EQ(json::dump(json::record_value<json::Json>(full())),
              R"({"alias":"x","at":-3,"cover":{"name":"c","width":9},"note":"n",)"
              R"("parts":[{"name":"b","width":7},{"name":"a"}],"zone":"z"})");
}

TEST(JsonMembers, AbsentOptionalsAreLeftOutAbsentNullablesAreNullAndDefaultsWritten) {
    EXPECT_EQ(json::record_text(Whole{{}, "z", 0, {}, {}, {}}),
              R"({"zone":"z","parts":[],"at":0,"note":null})");
}

TEST(JsonMembers, WhatIsWrittenReadsBackTheSame) {
    const Whole whole = full();
    auto read = json::read<Whole>(json::record_text(whole));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, whole);
}

TEST(JsonMembers, DefaultsAndNullsOnReading) {
    // Null is accepted for cover, alias and note and leaves them empty, just as omitting them
    // does.
    auto minimal =
        json::read<Whole>(R"({"parts":[],"zone":"z","cover":null,"alias":null,"note":null})");
    ASSERT_TRUE(minimal) << minimal.error();
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(*minimal, (Whole{{}, "z", 0, {}, {}, {}}));
    auto without_note = json::read<Whole>(R"({"parts":[],"zone":"z"})");
    ASSERT_TRUE(without_note) << without_note.error();
    EXPECT_EQ(*without_note, (Whole{{}, "z", 0, {}, {}, {}}));

    // A defaulted member may be absent but not null; a required one must be there.
    auto null_default = json::read<Whole>(R"({"parts":[],"zone":"z","at":null})");
    ASSERT_FALSE(null_default);
    EXPECT_THAT(null_default.error(), testing::HasSubstr("null"));
    auto missing = json::read<Whole>(R"({"zone":"z"})");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), testing::StartsWith("missing field `parts`"));
}

TEST(JsonMembers, TheFirstFailureInListOrderIsReported) {
    // "zone" comes before "parts" in the list, whatever the text's order.
    auto both = json::read<Whole>(R"({"parts":[{"width":1}]})");
    // Two members are missing, zone in the whole and name in its part, and the one listed first
    // wins.
    ASSERT_FALSE(both);
    EXPECT_THAT(both.error(), testing::StartsWith("missing field `zone`"));
    auto nested = json::read<Whole>(R"({"zone":"z","parts":[{"name":"a","width":-1}]})");
    ASSERT_FALSE(nested);
    EXPECT_THAT(nested.error(), testing::HasSubstr("-1"));
}

// A record whose defaults are not the empty values, with a part whose members the object keeps
// flat, a member with other spellings and a path.
struct Limits {
    std::uint32_t count = 0;
    std::vector<std::string> names;

    bool operator==(const Limits&) const = default;
};

struct Setting {
    std::string url;
    std::uint16_t port = 8080;
    Limits limits;
    std::filesystem::path folder = "/srv";

    static constexpr std::string_view type_name = "Setting";
    bool operator==(const Setting&) const = default;
};

constexpr auto json_members(std::type_identity<Setting>) {
    // The first name is the one written and the one errors use; href and link are accepted on
    // reading only. The entries for count and names go through two member pointers, limits and
    // then the field inside it, so their keys sit beside url with no object of their own.
    return std::tuple{json::required_member("url", &Setting::url).also_read_as("href", "link"),
                      json::defaulted_member("port", &Setting::port),
                      json::required_member("count", &Setting::limits, &Limits::count),
                      json::defaulted_member("names", &Setting::limits, &Limits::names),
                      json::defaulted_member("folder", &Setting::folder)};
}

TEST(JsonMembers, PartsAreWrittenFlatAndOtherSpellingsUnderTheFirst) {
    const Setting setting{"u", 9, {3, {"a", "b"}}, "/x/y"};
    EXPECT_EQ(json::record_text(setting),
              R"({"url":"u","port":9,"count":3,"names":["a","b"],"folder":"/x/y"})");
    auto read = json::read<Setting>(json::record_text(setting));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, setting);
}

TEST(JsonMembers, AnySpellingIsReadAndAnAbsentMemberKeepsANewRecordsValue) {
    struct Case {
        const char* text;
        Setting expected;
    };
    // A missing port stays 8080 and a missing folder stays /srv because a new Setting starts with
    // those values; missing names stay empty.
    const Case cases[] = {
        {R"({"url":"u","count":1})", {"u", 8080, {1, {}}, "/srv"}},
        {R"({"href":"h","count":2,"names":["n"]})", {"h", 8080, {2, {"n"}}, "/srv"}},
        {R"({"link":"l","count":0,"port":1,"folder":"rel/x"})", {"l", 1, {0, {}}, "rel/x"}},
    };
    for (const Case& c : cases) {
        auto read = json::read<Setting>(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(JsonMembers, TwoSpellingsAtOnceAreADuplicateAndPartsAndPathsAreStrict) {
    struct Case {
        const char* text;
        const char* message_start;
    };
    // Having href and link together is a duplicate of url although url itself is not in the text.
    // A defaulted member such as names or port may be absent but not null. Only the start of each
    // message is compared, which leaves the position out.
    const Case cases[] = {
        {R"({"url":"u","link":"l","count":1})", "duplicate field `url`"},
        {R"({"href":"h","link":"l","count":1})", "duplicate field `url`"},
        {R"({"count":1})", "missing field `url`"},
        {R"({"href":"h"})", "missing field `count`"},
        {R"({"url":"u","count":1,"names":null})", "invalid type: null, expected a sequence"},
        {R"({"url":"u","count":1,"folder":5})", "invalid type: integer `5`, expected a string"},
        {R"({"url":"u","count":1,"port":null})", "invalid type: null, expected u16"},
    };
    for (const Case& c : cases) {
        auto read = json::read<Setting>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_THAT(read.error(), testing::StartsWith(c.message_start)) << c.text;
    }
}

}  // namespace
}  // namespace vesk
