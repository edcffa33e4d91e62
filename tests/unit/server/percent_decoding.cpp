#include "server/percent_decoding.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(PercentDecoding, Table) {
    struct Case {
        std::string_view encoded;
        std::string_view decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"plain-text_1.txt", "plain-text_1.txt"},
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"%41%7a", "Az"},
        {"a+b", "a+b"},                  // a plus sign is not a space in a path
        {"100%", "100%"},                // a lone "%" stays
        {"%4", "%4"},                    // one digit is not an escape
        {"%zz%4g", "%zz%4g"},            // neither are non-hexadecimal digits
        {"%%41", "%A"},                  // the first "%" stays, the escape after it decodes
        {"%E9", "\xc3\xa9"},             // byte 0xE9 becomes the character U+00E9, as UTF-8
        {"%C3%A9", "\xc3\x83\xc2\xa9"},  // each byte on its own, not a UTF-8 sequence
        {"\xe9", "\xc3\xa9"},            // a raw byte above 0x7F is treated the same way
        {"%00", std::string_view("\0", 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_decode(c.encoded), c.decoded) << c.encoded;
}

TEST(PercentDecoding, AnEscapeAtTheVeryEndDecodes) {
    // The bound check must allow the two digits to be the last two characters.
    EXPECT_EQ(percent_decode("x%41"), "xA");
}

}  // namespace
}  // namespace vesk
