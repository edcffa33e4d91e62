/*
 * Compares the text produced by json::TextWriter with what json::dump gives for the same value,
 * byte for byte. Each test gives written a callback that makes the writer calls on a fresh string,
 * while the expected side builds a json::Json and dumps it, so no expected text is spelled out.
 * The tests go from strings through numbers and nesting to whole records, which write_record
 * writes by their json_members lists.
 */
#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vesk {
namespace {

// The writer must give the library's bytes, whatever the value: each case is written both ways.
std::string written(const auto& write) {
    std::string out;
    json::TextWriter writer(out);
    write(writer);
    // The writer is still alive here, so whatever the callback wrote must already be in the
    // string.
    return out;
}

std::string string_text(std::string_view value) {
    return written([&](json::TextWriter& writer) { writer.string(value); });
}

TEST(JsonText, EveryByteInAStringIsWrittenAsTheLibraryWritesIt) {
    for (int byte = 0; byte < 256; ++byte) {
        // The letters on both sides show that the text around the byte survives. A lone byte from
        // 128 up is not valid UTF-8 here, so half of the loop covers malformed input.
        const std::string value = "a" + std::string(1, static_cast<char>(byte)) + "z";
        EXPECT_EQ(string_text(value), json::dump(json::Json(value))) << "byte " << byte;
    }
}

TEST(JsonText, StringsOfEveryKindAreWrittenAsTheLibraryWritesThem) {
    // The case with a NUL needs its length of 12, as a string made from the plain literal would
    // stop after four characters. Among the later cases are sequences cut short, a stray
    // continuation, overlong forms, a surrogate half and values past U+10FFFF, where both sides
    // have to treat the bad bytes alike.
    const std::string cases[] = {
        "",
        "plain text",
        "\"quoted\" and \\back\\slashed\\",
        std::string("nul \0 inside", 12),
        "\b\f\n\r\t\x01\x1f\x7f",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // é, €, 😀, U+10FFFF
        "\xe2\x80\xa8\xe2\x80\xa9",                                          // line separators
        "cut \xc3",                                                          // truncated at end
        "stray \x80 continuation",
        "overlong \xc0\xaf slash",
        "overlong \xe0\x80\xaf three",
        "surrogate \xed\xa0\x80 half",
        "beyond \xf4\x90\x80\x80 range",
        "lead \xf5\x80\x80\x80 byte",
        "\xe2\x82 two of three then \"quote\"",
        "\xff\xfe",
        "mixed \xc3\xa9 then bad \xc3\x28 then \"end\"\n",
    };
    for (const std::string& value : cases)
        EXPECT_EQ(string_text(value), json::dump(json::Json(value))) << value;
}

TEST(JsonText, NumbersBooleansAndNullAreWrittenAsTheLibraryWritesThem) {
    const auto same = [](const json::Json& expected, const auto& write) {
        EXPECT_EQ(written(write), json::dump(expected));
    };
    // The smallest value has no positive counterpart in its type, so code that negates it before
    // writing the digits would overflow.
    for (std::int64_t value :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
          std::int64_t{1'700'000'000'123}, std::numeric_limits<std::int64_t>::max()})
        same(json::Json(value), [&](json::TextWriter& writer) { writer.number(value); });
    // The largest unsigned value lies above the signed range and would come out as -1 through a
    // signed conversion.
    for (std::uint64_t value : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()})
        same(json::Json(value), [&](json::TextWriter& writer) { writer.number(value); });
    same(json::Json(std::uint32_t{100'000}),
         [](json::TextWriter& writer) { writer.number(std::uint32_t{100'000}); });
    same(json::Json(true), [](json::TextWriter& writer) { writer.boolean(true); });
    same(json::Json(false), [](json::TextWriter& writer) { writer.boolean(false); });
    same(json::Json(nullptr), [](json::TextWriter& writer) { writer.null(); });
    same(json::Json(0.1), [](json::TextWriter& writer) { writer.library_value(json::Json(0.1)); });
}

TEST(JsonText, NestedObjectsAndArraysAreSeparatedAsTheLibrarySeparatesThem) {
    // The keys stand in ascending order, the order the library dumps them in, and the writer calls
    // below have to follow it. Empty arrays and objects come both first and between other values,
    // where a misplaced comma would show.
    const json::Json expected = {
        {"a", json::Json::array()},
        {"b", json::Json::object()},
        {"c", {1, json::Json::array(), json::Json::object(), {{"d", nullptr}, {"e", "f"}}}},
        {"g", {{"h", {true, false}}}},
    };
    EXPECT_EQ(written([](json::TextWriter& writer) {
                  writer.begin_object();
                  writer.key("a");
                  writer.begin_array();
                  writer.end_array();
                  writer.key("b");
                  writer.begin_object();
                  writer.end_object();
                  writer.key("c");
                  writer.begin_array();
                  writer.number(1);
                  writer.begin_array();
                  writer.end_array();
                  writer.begin_object();
                  writer.end_object();
                  writer.begin_object();
                  writer.key("d");
                  writer.null();
                  writer.key("e");
                  writer.string("f");
                  writer.end_object();
                  writer.end_array();
                  writer.key("g");
                  writer.begin_object();
                  writer.key("h");
                  writer.begin_array();
                  writer.boolean(true);
                  writer.boolean(false);
                  writer.end_array();
                  writer.end_object();
                  writer.end_object();
              }),
              json::dump(expected));
}

struct Part {
    std::string name;
    std::optional<std::uint32_t> width;

    static constexpr std::string_view type_name = "Part";
};

// Members of every kind, deliberately not in key order.
struct Whole {
    std::vector<Part> parts;
    std::string zone;
    std::int64_t at = 0;
    std::optional<Part> cover;
    std::optional<std::string> alias;
    std::optional<std::string> note;
    bool flag = false;
    double ratio = 0;
    std::vector<std::string> tags;

    static constexpr std::string_view type_name = "Whole";
};

constexpr auto json_members(std::type_identity<Part>) {
    return std::tuple{json::required_member("width", &Part::width),
                      json::required_member("name", &Part::name)};
}

constexpr auto json_members(std::type_identity<Whole>) {
    // The list order is not the written order: the text must equal a dump sorted by key, where
    // Ratio comes first because a capital R (82) is below a lowercase a (97), followed by alias,
    // at and cover.
    return std::tuple{json::required_member("zone", &Whole::zone),
                      json::required_member("parts", &Whole::parts),
                      json::defaulted_member("at", &Whole::at),
                      json::optional_member("cover", &Whole::cover),
                      json::optional_member("alias", &Whole::alias),
                      json::nullable_member("note", &Whole::note),
                      json::required_member("flag", &Whole::flag),
                      json::required_member("Ratio", &Whole::ratio),
                      json::required_member("tags", &Whole::tags)};
}

TEST(JsonText, ARecordIsWrittenAsItsAnswerValueIsDumped) {
    // The first record has nothing set. The second has a part with a width and one without, and
    // text that needs escaping. The last has the smallest integer, an alias that is present but
    // empty, and a negative zero, whose sign a numeric comparison would miss.
    const Whole cases[] = {
        {},
        {{{"b", 7}, {"a", std::nullopt}},
         "z\n\"",
         -3,
         Part{"c", 9},
         "x",
         "n",
         true,
         2.5,
         {"t\xc3\xa9", ""}},
        {{},
         "",
         std::numeric_limits<std::int64_t>::min(),
         std::nullopt,
         "",
         std::nullopt,
         false,
         -0.0,
         {}},
    };
    for (const Whole& whole : cases) {
        EXPECT_EQ(written([&](json::TextWriter& writer) { json::write_record(writer, whole); }),
                  json::dump(json::record_value<json::Json>(whole)));
    }
}

}  // namespace
}  // namespace vesk
