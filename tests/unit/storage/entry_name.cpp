/*
 * Checks that an EntryName gives back exactly the text it was made from and acts as a key just as
 * that text would, in equality, hashing and ordering. Most tests run over one shared list that
 * mixes ids with suffixes, near misses of that form and free text. The last one looks at how
 * evenly the hashes of numbered ids fall.
 */
#include "storage/entry_name.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The names must stay distinct, as a test below compares the size of a set of them with the size
// of this list.
const std::vector<std::string> kNames{
    "",
    "a",
    "5a5a5a5a-0000-4000-8000-000000000001",
    "5a5a5a5a-0000-4000-8000-000000000001.json",
    "5a5a5a5a-0000-4000-8000-000000000001.data",
    "5a5a5a5a-0000-4000-8000-000000000001.post.json",
    "5a5a5a5a-0000-4000-8000-000000000001.envelope.json",
    "5a5a5a5a-0000-4000-8000-000000000002.json",
    "0123abcd-ef01-4234-8567-89abcdef0123.json",
    "5A5A5A5A-0000-4000-8000-000000000001.json",  // upper case: kept as text
    "5a5a5a5a-0000-4000-8000-000000000001.json.tmp",
    "5a5a5a5a-0000-4000-8000-000000000001.JSON",
    "5a5a5a5a-0000-4000-8000-00000000000g.json",
    "5a5a5a5a+0000-4000-8000-000000000001.json",
    "5a5a5a5a-0000-4000-8000-0000000000011.json",
    ".json",
    "moved.post.json",
    "naïve name with spaces",
};

TEST(EntryName, EveryNameComesBackAsItsText) {
    for (const std::string& name : kNames) {
        SCOPED_TRACE(name);
        const EntryName kept(name);
        EXPECT_EQ(kept.text(), name);
        const EntryName copy = kept;
        EXPECT_EQ(copy.text(), name);
        EXPECT_EQ(copy, kept);
        EXPECT_EQ(copy.hash(), kept.hash());
        EntryName assigned("other");
        assigned = kept;
        EXPECT_EQ(assigned, kept);
    }
}

TEST(EntryName, DifferentNamesAreDifferentKeys) {
    std::unordered_set<EntryName, EntryNameHash> keys;
    for (const std::string& name : kNames) keys.emplace(name);
    EXPECT_EQ(keys.size(), kNames.size());
    for (const std::string& name : kNames) EXPECT_TRUE(keys.contains(EntryName(name))) << name;
}

TEST(EntryName, NamesSortAsTheirTexts) {
    for (const std::string& a : kNames)
        for (const std::string& b : kNames) {
            SCOPED_TRACE(a + " <=> " + b);
            // Comparing the int from compare with 0 turns it into an ordering, so the two sides
            // have the same meaning whatever the size of that int.
            EXPECT_EQ(EntryName(a) <=> EntryName(b), a.compare(b) <=> 0);
        }
}

TEST(EntryName, NumberedIdsSpreadOverBuckets) {
    std::unordered_set<std::size_t> hashes;
    for (int n = 0; n < 1000; ++n) {
        std::string number = std::to_string(n);
        // Pads the number to the 12 digits of an id's last group: 42 becomes ten zeros and 42.
        const std::string id =
            "5a5a5a5a-0000-4000-8000-" + std::string(12 - number.size(), '0') + number + ".json";
        hashes.insert(EntryName(id).hash() % 1024);
    }
    // Evenly random hashes would put 1000 ids into about 638 of 1024 buckets, so 500 leaves room
    // for chance but fails on heavy clustering.
    EXPECT_GT(hashes.size(), 500u);
}

}  // namespace
}  // namespace vesk
