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

}  // namespace
}  // namespace vesk
