/*
 * Checks how version text becomes five numbers and how comparing those numbers decides whether a
 * release is newer. Odd text still gives a version: unreadable parts are skipped and missing ones
 * count as zero.
 */
#include "update/release_version.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ParseReleaseVersion, ReadsTheFiveParts) {
    struct Case {
        std::string text;
        // The fourth number is 1 for a release and 0 for a pre-release, which puts 0.3.0 above
        // 0.3.0-rc2. The fifth is the first number in the pre-release, so "rc12x3" gives 12. A
        // skipped part moves the rest up: "v1.2.3" loses "v1" and becomes 2.3.0.
        ReleaseVersion version;
    } cases[] = {
        {"0.2.6", {0, 2, 6, 1, 0}},
        {"1.0", {1, 0, 0, 1, 0}},
        {"0.3.0-beta.1", {0, 3, 0, 0, 1}},
        {"0.3.0-rc12x3", {0, 3, 0, 0, 12}},
        {"0.3.0-", {0, 3, 0, 1, 0}},  // an empty pre-release is a release
        {"0.3.0-beta", {0, 3, 0, 0, 0}},
        {"v1.2.3", {2, 3, 0, 1, 0}},
        {"+1.+2.3", {1, 2, 3, 1, 0}},
        {"1.2.3.4", {1, 2, 3, 1, 0}},
        {"1..2", {1, 2, 0, 1, 0}},
        {"18446744073709551616.1", {1, 0, 0, 1, 0}},  // too large for 64 bits: skipped
        {"1.0.0-rc99999999999999999999", {1, 0, 0, 0, 0}},
        {"", {0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_release_version(c.text), c.version) << c.text;
}

TEST(ParseReleaseVersion, OrdersAsTheUpdateCheckNeeds) {
    const auto newer = [](const char* candidate, const char* current) {
        return parse_release_version(current) < parse_release_version(candidate);
    };
    // "0.2.10" is newer because parts compare as numbers, not text. "v0.2.6" reads as 2.6.0, which
    // is above 0.2.6.
    for (const char* candidate : {"0.2.7", "0.3.0-beta.1", "1.0", "0.2.10", "v0.2.6"})
        EXPECT_TRUE(newer(candidate, "0.2.6")) << candidate;
    // "0.2.6-" parses equal to "0.2.6", and an equal version is not newer.
    for (const char* candidate : {"0.2.6", "0.2.6-rc1", "0.2.5", "0.2.6-"})
        EXPECT_FALSE(newer(candidate, "0.2.6")) << candidate;
    EXPECT_TRUE(newer("0.3.0-rc2", "0.3.0-rc1"));
    EXPECT_TRUE(newer("0.3.0", "0.3.0-rc2"));
}

}  // namespace
}  // namespace vesk
