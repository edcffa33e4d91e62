/*
 * Exercises the cache of grants: expiry, purging, eviction at capacity and replacement under an
 * existing key. The current time is an argument to both `insert` and `find`, so the tests move the
 * clock by adding to `kNow` and never sleep. `fill` and `surviving` work on the same numbered
 * keys, which lets a test count how many of its own entries an insertion has cost.
 */
#include "state/grant_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

Grant grant_until(std::int64_t expires_at, std::string username = "caller") {
    Grant grant;
    grant.username = std::move(username);
    grant.expires_at = expires_at;
    return grant;
}

std::string key(std::size_t index) {
    return "node:ticket-" + std::to_string(index) + ":::";
}

// Fills the cache with `count` entries under key(0) .. key(count - 1), all valid for an hour.
void fill(GrantCache& cache, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) cache.insert(key(i), grant_until(kNow + 3600), kNow);
}

// Counts by lookup and not by `size()`, so an expired entry that is still stored does not count as
// surviving.
std::size_t surviving(const GrantCache& cache, std::size_t count, std::int64_t now = kNow) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i) found += cache.find(key(i), now).has_value();
    return found;
}

TEST(GrantCache, GrantIsUsableUntilItsExpiryAndNotAtIt) {
    GrantCache cache;
    cache.insert("k", grant_until(kNow + 10, "alice"), kNow);
    // With expiry at `kNow + 10`, second 9 is the last that still finds the grant; second 10 no
    // longer does.
    auto found = cache.find("k", kNow + 9);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->username, "alice");
    EXPECT_EQ(found->expires_at, kNow + 10);
    EXPECT_FALSE(cache.find("k", kNow + 10).has_value());
    EXPECT_FALSE(cache.find("k", kNow + 11).has_value());
    EXPECT_FALSE(cache.find("other", kNow).has_value());
}

TEST(GrantCache, ExpiredEntriesStayUntilTheNextInsertionPurgesThem) {
    GrantCache cache;
    cache.insert("short", grant_until(kNow + 5), kNow);
    cache.insert("edge", grant_until(kNow + 10), kNow);
    cache.insert("long", grant_until(kNow + 100), kNow);
    EXPECT_EQ(cache.size(), 3u);

    // A lookup after expiry ignores the entry but leaves it in place.
    EXPECT_FALSE(cache.find("short", kNow + 10).has_value());
    EXPECT_EQ(cache.size(), 3u);

    // At kNow + 10 both "short" and "edge" (expiry not later than now) go.
    cache.insert("new", grant_until(kNow + 100), kNow + 10);
    // Three entries, less the two expired ones, plus the new one.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find("long", kNow + 10).has_value());
    EXPECT_TRUE(cache.find("new", kNow + 10).has_value());
}

TEST(GrantCache, InsertingIntoAFullCacheEvictsExactlyOneEntry) {
    GrantCache cache;
    fill(cache, GrantCache::kCapacity);
    // The literal pins the capacity, so changing `kCapacity` fails here first.
    ASSERT_EQ(cache.size(), 1024u);
    ASSERT_EQ(surviving(cache, 1024), 1024u);

    cache.insert("newcomer", grant_until(kNow + 3600), kNow);
    EXPECT_EQ(cache.size(), 1024u);
    EXPECT_TRUE(cache.find("newcomer", kNow).has_value());
    // Nothing has expired, so purging frees no room and one of the old entries has to go. Which
    // one is left open; only the number, 1024 - 1, is checked.
    EXPECT_EQ(surviving(cache, 1024), 1023u);
}

TEST(GrantCache, PurgingMakesRoomSoNoLiveEntryIsEvicted) {
    GrantCache cache;
    fill(cache, GrantCache::kCapacity - 1);
    cache.insert("stale", grant_until(kNow + 1), kNow);
    ASSERT_EQ(cache.size(), 1024u);

    // "stale" expires at exactly this second. The purge has to come before the check for a full
    // cache; otherwise a live entry could be evicted as well and only 1022 would survive.
    cache.insert("newcomer", grant_until(kNow + 3600), kNow + 1);
    EXPECT_EQ(cache.size(), 1024u);
    EXPECT_EQ(surviving(cache, 1023, kNow + 1), 1023u);
    EXPECT_TRUE(cache.find("newcomer", kNow + 1).has_value());
}

TEST(GrantCache, ReinsertingAKeyReplacesItsGrant) {
    GrantCache cache;
    cache.insert("k", grant_until(kNow + 10, "before"), kNow);
    cache.insert("k", grant_until(kNow + 20, "after"), kNow);
    EXPECT_EQ(cache.size(), 1u);
    // Second 15 lies after the first grant's expiry and before the second's, so a hit shows that
    // the expiry was replaced along with the name.
    auto found = cache.find("k", kNow + 15);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->username, "after");
}

TEST(GrantCache, ReinsertingAKeyOfAFullCacheEvictsNothing) {
    GrantCache cache;
    fill(cache, GrantCache::kCapacity);
    // Replacing a key does not make the cache grow. Evicting before looking for the key could cost
    // an unrelated entry and leave 1023.
    cache.insert(key(7), grant_until(kNow + 7200, "renewed"), kNow);
    EXPECT_EQ(cache.size(), GrantCache::kCapacity);
    EXPECT_EQ(surviving(cache, GrantCache::kCapacity), GrantCache::kCapacity);
    EXPECT_EQ(cache.find(key(7), kNow)->username, "renewed");
}

}  // namespace
}  // namespace vesk
