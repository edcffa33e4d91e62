/*
 * Pins how the text helpers treat UTF-8, broken bytes included. Splitting leaves invalid bytes as
 * they are, printable replaces them, is_printable refuses them, and the length and prefix
 * functions count them as characters.
 */
#include "platform/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitWords, SplitsAtRunsOfAsciiAndUnicodeWhiteSpace) {
    // The literals are cut in pieces because a hex escape takes in every hex digit after it: \xa0
    // followed directly by d would be read as one escape.
    EXPECT_THAT(split_whitespace("  a\tbb \r\n c\xc2\xa0"
                            "d\xe2\x80\x83"
                            "e  "),
                ElementsAre("a", "bb", "c", "d", "e"));
    EXPECT_THAT(split_whitespace(" \t\n"), IsEmpty());
    EXPECT_THAT(split_whitespace(""), IsEmpty());
}

TEST(SplitWords, KeepsBrokenUtf8InsideWords) {
    EXPECT_THAT(split_whitespace("a\xff"
                            "b \xe2\x80"),
                ElementsAre("a\xff"
                            "b",
                            "\xe2\x80"));
    EXPECT_THAT(split_whitespace("\xe2 a\xc2\tb"), ElementsAre("\xe2", "a\xc2", "b"));
}

TEST(SplitLines, DropsLineEndingsButKeepsEmptyLines) {
    // A line ending closes its line and opens no new one, so "\r\n" is one empty line, while empty
    // text has no line at all.
    EXPECT_THAT(split_lines("a\r\n\nb\n"), ElementsAre("a", "", "b"));
    EXPECT_THAT(split_lines("a\nb"), ElementsAre("a", "b"));
    EXPECT_THAT(split_lines("\r\n"), ElementsAre(""));
    EXPECT_THAT(split_lines(""), IsEmpty());
}

TEST(Printable, EscapesEveryControlCharacterAndKeepsTheRest) {
    EXPECT_EQ(printable("plain ✓ text"), "plain ✓ text");
    EXPECT_EQ(printable("\x1b[2J\x07\t\n\r\x7f"), "\\u{1b}[2J\\u{07}\\u{09}\\u{0a}\\u{0d}\\u{7f}");
    // The explicit length keeps the zero byte; built from the bare literal, the string would end
    // after a.
    EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\u{00}b");
    // C1 controls, such as the one-byte CSI, are escaped; other two-byte characters are not.
    EXPECT_EQ(printable("\xc2\x9b" "31m \xc2\xa0\xc2\x80"), "\\u{9b}31m \xc2\xa0\\u{80}");
    // An invalid byte is not escaped but becomes U+FFFD, which takes three bytes in UTF-8.
    EXPECT_EQ(printable("bad \xff"), "bad \xef\xbf\xbd");
}

TEST(Utf8Length, CountsScalarValuesNotBytes) {
    EXPECT_EQ(utf8_length(""), 0u);
    // One character each of one, two, three and four bytes: ten bytes, four scalar values.
    EXPECT_EQ(utf8_length("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
    EXPECT_EQ(utf8_length("\xff\xfe"), 2u);
}

TEST(Printable, RefusesC0AndC1ControlsAndBrokenUtf8) {
    EXPECT_TRUE(is_printable("Ana \xc3\xa9 \xc2\xa0~"));
    EXPECT_TRUE(is_printable(""));
    for (const char* text : {"a\tb", "a\nb", "\x7f", "\xc2\x80", "\xc2\x9f", "\xc3"})
        EXPECT_FALSE(is_printable(text)) << text;
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
    EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(utf8_prefix("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
    EXPECT_EQ(utf8_prefix("abc", 5), "abc");
    EXPECT_EQ(utf8_prefix("abc", 0), "");
    EXPECT_EQ(utf8_prefix("\xff\xfe" "ab", 3), "\xff\xfe" "a");  // an invalid byte is one character
    EXPECT_EQ(utf8_prefix("\xe2\x82", 1), "\xe2");               // a cut-off sequence too
}

}  // namespace
}  // namespace vesk
