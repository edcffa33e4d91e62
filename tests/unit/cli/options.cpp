#include "cli/options.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(OptionLookup, TakesTheArgumentAfterTheFirstExactFlag) {
    const struct {
        Arguments arguments;
        std::optional<std::string> quota;
    } cases[] = {
        {{"--quota", "10GiB"}, "10GiB"},
        {{"--quota", "1G", "--quota", "2G"}, "1G"},
        {{"--name", "x", "--quota", "5g"}, "5g"},
        {{"--quota", "--name"}, "--name"},  // the value is taken even if it looks like a flag
        {{"--name", "--quota"}, std::nullopt},  // a flag given last counts as absent
        {{"--QUOTA", "1G"}, std::nullopt},  // case-sensitive
        {{"--quota=1G"}, std::nullopt},
        {{"stray", "--quota", "3G", "extra"}, "3G"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(option_value(c.arguments, "--quota"), c.quota);
}

TEST(PresenceSwitch, AnyExactOccurrence) {
    EXPECT_TRUE(has_switch({"--apply"}, "--apply"));
    EXPECT_TRUE(has_switch({"x", "--json", "y"}, "--json"));
    EXPECT_FALSE(has_switch({"--JSON"}, "--json"));
    EXPECT_FALSE(has_switch({"--json=1"}, "--json"));
    EXPECT_FALSE(has_switch({}, "--json"));
}

}  // namespace
}  // namespace vesk
