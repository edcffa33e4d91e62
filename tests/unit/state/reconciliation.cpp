/*
 * Tests the record of finished reconciliation work: adding ids to its lists, and saving and
 * loading it as a JSON file in a data directory. Saving reports failure as an error value, and the
 * written bytes are compared exactly, so key order and spacing are fixed. Loading is lenient about
 * absent files and strict about damaged ones, and both end in an empty record. Each file test
 * works in its own temporary directory.
 */
#include "state/reconciliation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_machine.hpp"

namespace vesk {
namespace {

using ::testing::ElementsAre;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Adjacent literals join into one line without spaces, with the keys in alphabetical order.
constexpr const char* kEmptyRecord =
    R"({"completedEraseJobIds":[],"deletedMivoMessageIds":[],"deletedPublicPostIds":[],)"
    R"("releasedPublicReservationIds":[]})";

TEST(RecordId, AppendsInOrderOnceEach) {
    std::vector<std::string> list;
    EXPECT_TRUE(record_id(list, "b"));
    EXPECT_TRUE(record_id(list, "a"));
    // False means the list was left unchanged. Comparison is case-sensitive, so "B" below is a new
    // id.
    EXPECT_FALSE(record_id(list, "b"));
    EXPECT_TRUE(record_id(list, "B"));
    EXPECT_THAT(list, ElementsAre("b", "a", "B"));
}

TEST(RecordId, StopsAtSixtyFourIds) {
    std::vector<std::string> list;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(record_id(list, "id-" + std::to_string(i)));
    // A full list refuses the 65th id and does not drop its oldest, so `id-63` stays last.
    EXPECT_FALSE(record_id(list, "id-64"));
    EXPECT_EQ(list.size(), 64u);
    EXPECT_EQ(list.back(), "id-63");
}

TEST(Reconciliation, SavesAnEmptyRecordCompactlyInFixedOrder) {
    TempDir data;
    ASSERT_TRUE(save_reconciliation({}, data.path()));
    EXPECT_EQ(read_file(data.path() / ".reconciliation.json"), kEmptyRecord);
    EXPECT_FALSE(std::filesystem::exists(data.path() / ".reconciliation.json.tmp"));
}

TEST(Reconciliation, RoundTripsThroughItsFile) {
    TempDir data;
    Reconciliation record;
    record.completed_erase_job_ids = {"job-2", "job-1"};
    // The member and its key in the file differ in name: this list is written as
    // `deletedMivoMessageIds`.
    record.deleted_envelope_ids = {"m"};
    record.deleted_public_post_ids = {"p1", "p2", "p3"};
    record.released_public_reservation_ids = {"r"};
    ASSERT_TRUE(save_reconciliation(record, data.path()));
    // "job-2" stays ahead of "job-1": ids are written in list order, not sorted.
    EXPECT_EQ(read_file(data.path() / ".reconciliation.json"),
              R"({"completedEraseJobIds":["job-2","job-1"],"deletedMivoMessageIds":["m"],)"
              R"("deletedPublicPostIds":["p1","p2","p3"],"releasedPublicReservationIds":["r"]})");
    EXPECT_EQ(load_reconciliation(data.path()), record);
}

TEST(Reconciliation, SaveReplacesTheOldFileAndALeftOverTemporary) {
    TempDir data;
    write_file(data.path() / ".reconciliation.json", "old");
    // Far longer than the new record, so appending to the leftover or failing to truncate it would
    // show in the final file.
    write_file(data.path() / ".reconciliation.json.tmp", std::string(10000, 'x'));
    ASSERT_TRUE(save_reconciliation({}, data.path()));
    EXPECT_EQ(read_file(data.path() / ".reconciliation.json"), kEmptyRecord);
}

TEST(Reconciliation, SaveIntoAMissingDirectoryFailsWithTheSystemMessage) {
    TempDir root;
    const auto saved = save_reconciliation({}, root.path() / "missing");
    ASSERT_FALSE(saved);
    // Saving does not create the directory. The system's text and error number are matched
    // exactly, so a change in wording breaks this test.
    EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
}

TEST(Reconciliation, MissingKeysAreEmptyAndUnknownKeysIgnored) {
    TempDir data;
    write_file(data.path() / ".reconciliation.json",
               R"({"completedEraseJobIds":["job-1"],"acknowledged":true})");
    Reconciliation expected;
    expected.completed_erase_job_ids = {"job-1"};
    EXPECT_EQ(load_reconciliation(data.path()), expected);
}

// `name` becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct BrokenFileCase {
    const char* name;
    const char* content;
};

class BrokenReconciliationFile : public ::testing::TestWithParam<BrokenFileCase> {};

// One bad part discards the whole file: in `null_list` the valid list holding "a" is lost too, and
// in `wrong_item_type` the string before the number is not kept.
TEST_P(BrokenReconciliationFile, LoadsAsFourEmptyLists) {
    TempDir data;
    write_file(data.path() / ".reconciliation.json", GetParam().content);
    EXPECT_EQ(load_reconciliation(data.path()), Reconciliation{});
}

INSTANTIATE_TEST_SUITE_P(
    Contents, BrokenReconciliationFile,
    ::testing::Values(
        BrokenFileCase{"empty", ""}, BrokenFileCase{"array", R"(["job-1"])"},
        BrokenFileCase{"malformed", R"({"completedEraseJobIds":["job-1"])"},
        BrokenFileCase{"duplicate_key",
                       R"({"deletedPublicPostIds":["a"],"deletedPublicPostIds":["b"]})"},
        BrokenFileCase{"wrong_list_type", R"({"completedEraseJobIds":"job-1"})"},
        BrokenFileCase{"wrong_item_type", R"({"deletedMivoMessageIds":["a",1]})"},
        BrokenFileCase{"null_list",
                       R"({"completedEraseJobIds":["a"],"deletedPublicPostIds":null})"},
        BrokenFileCase{"invalid_utf8", "{\"completedEraseJobIds\":[\"\xff\"]}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reconciliation, AbsentFileOrDirectoryLoadsEmpty) {
    TempDir data;
    EXPECT_EQ(load_reconciliation(data.path()), Reconciliation{});
    // A missing directory gives the same result as a missing file, so a first start needs no
    // preparation.
    EXPECT_EQ(load_reconciliation(data.path() / "missing"), Reconciliation{});
}

}  // namespace
}  // namespace vesk
