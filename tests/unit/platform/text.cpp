#include "platform/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitWords, SplitsAtRunsOfAsciiAndUnicodeWhiteSpace) {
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
    EXPECT_THAT(split_lines("a\r\n\nb\n"), ElementsAre("a", "", "b"));
    EXPECT_THAT(split_lines("a\nb"), ElementsAre("a", "b"));
    EXPECT_THAT(split_lines("\r\n"), ElementsAre(""));
    EXPECT_THAT(split_lines(""), IsEmpty());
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
