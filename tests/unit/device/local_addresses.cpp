/*
 * Collects the machine's own addresses from what hostname prints and from the source addresses of
 * two route lookups, one per IP version. The result is sorted as text, holds each address once and
 * stops at sixteen. The tests aim the lookups at loopback or at unusable targets, so that what is
 * left comes from the fake hostname.
 */
#include "device/local_addresses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using testing::FakePrograms;

// Route lookups that can only end on loopback, whose source addresses are never reported.
const RouteLookupTargets kLoopbackTargets{.ipv4 = "127.0.0.1", .ipv6 = "::1"};

TEST(LocalAddresses, SortsAndDeduplicatesWhatHostnamePrints) {
    FakePrograms programs;
    programs.add("hostname", "192.168.1.20 fd00::2  10.0.0.5\t10.0.0.5 \n");
    EXPECT_THAT(local_addresses(kLoopbackTargets),
                ElementsAre("10.0.0.5", "192.168.1.20", "fd00::2"));
    EXPECT_EQ(programs.arguments("hostname"), "-I\n");
}

TEST(LocalAddresses, KeepsTheFirstSixteenAfterSorting) {
    FakePrograms programs;
    std::string output;
    for (int i = 20; i >= 1; --i) output += "10.0.0." + std::to_string(i) + " ";
    programs.add("hostname", output);
    const auto addresses = local_addresses(kLoopbackTargets);
    ASSERT_EQ(addresses.size(), 16u);
    EXPECT_EQ(addresses.front(), "10.0.0.1");
    // Text order is .1, .10 to .19, .2, .20, .3, .4, .5, which makes sixteen; .6 to .9 are cut
    // off.
    EXPECT_EQ(addresses[1], "10.0.0.10");
    EXPECT_EQ(addresses[11], "10.0.0.2");
    EXPECT_EQ(addresses.back(), "10.0.0.5");
}

TEST(LocalAddresses, TakesWordsAsTheyAre) {
    FakePrograms programs;
    programs.add("hostname", "not-an-address\n", 1);
    // The words that hostname prints are not checked for being addresses.
    EXPECT_THAT(local_addresses(kLoopbackTargets), ElementsAre("not-an-address"));
}

TEST(LocalAddresses, LoopbackRouteSourcesAreNeverReported) {
    FakePrograms programs;
    programs.add("hostname", " \n");
    EXPECT_TRUE(local_addresses(kLoopbackTargets).empty());
}

TEST(LocalAddresses, MissingHostnameAndUnusableTargetsGiveNothing) {
    FakePrograms programs;
    // Targets that cannot be parsed lead to an empty list, not to a failure.
    EXPECT_TRUE(local_addresses({.ipv4 = "not an address", .ipv6 = "nor this"}).empty());
}

}  // namespace
}  // namespace vesk
