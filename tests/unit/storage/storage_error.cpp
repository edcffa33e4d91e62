/*
 * Checks the wording and classification of storage errors and the JSON form of upload records. An
 * error can be built from a text or from an operating system error number, and only the second way
 * lets the tests recognise a full disk. Upload records are written to text, compared byte for
 * byte, and read back. A last table of malformed texts shows what the reader refuses.
 */
#include "storage/storage_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "storage/upload_record.hpp"

namespace vesk {
namespace {

TEST(StorageErrorTest, EachVariantHasItsOwnMessage) {
    EXPECT_EQ(StorageError::io("Disk quota exceeded (os error 122)").message(),
              "Disk quota exceeded (os error 122)");
    EXPECT_EQ(StorageError::invalid("Upload metadata is invalid.").message(),
              "Upload metadata is invalid.");
    EXPECT_EQ(StorageError::not_found().message(), "Upload or attachment was not found.");
    EXPECT_EQ(StorageError::forbidden().message(), "This item belongs to another account.");
    EXPECT_EQ(StorageError::full().message(), "Allocated storage is full.");
    EXPECT_EQ(StorageError::already_exists().message(), "Message already exists.");
    // This is 2^64 - 1, the largest 64-bit offset. It must be printed in full as an unsigned
    // number; a signed conversion on the way would show -1.
    EXPECT_EQ(StorageError::offset_mismatch(18446744073709551615u).message(),
              "Upload offset does not match (18446744073709551615).");
}

// The kind of a failure is its error number, whatever its words.
TEST(StorageErrorTest, AFullDiskIsToldByTheErrorNumber) {
    const StorageError no_space = StorageError::io(OsError{ENOSPC});
    EXPECT_EQ(no_space.message(), "No space left on device (os error 28)");
    EXPECT_EQ(no_space.os_error(), OsError{ENOSPC});
    EXPECT_TRUE(no_space.disk_full());
    EXPECT_TRUE(StorageError::io(OsError{EDQUOT}).disk_full());
    EXPECT_FALSE(StorageError::io(OsError{EIO}).disk_full());
    // These are the very words the ENOSPC error prints above, yet the answer is false, so
    // disk_full() cannot be matching text.
    EXPECT_FALSE(StorageError::io("No space left on device (os error 28)").disk_full());
}

TEST(UploadRecordTest, WritesMembersInTheirFixedOrder) {
    // The values sit at the edges of their types: a length of 2^64 - 1 must not be rounded or turn
    // negative, and an update time of -1 must keep its sign. The missing reservation is written as
    // null rather than left out.
    const UploadRecord record{true,
                              1700000000000,
                              "0f8fad5b-d9cb-469f-a165-70867728950e",
                              18446744073709551615u,
                              "filename YS50eHQ=",
                              3,
                              -1,
                              "ana",
                              std::nullopt};
    const std::string text = json::record_text(record);
    EXPECT_EQ(
        text,
        R"({"complete":true,"createdAt":1700000000000,"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
        R"("length":18446744073709551615,"metadata":"filename YS50eHQ=","offset":3,)"
        R"("updatedAt":-1,"createdBy":"ana","publicReservationId":null})");
    EXPECT_EQ(json::read<UploadRecord>(text).value(), record);
}

TEST(UploadRecordTest, ReadsStrictly) {
    // Holds the required members except "complete" and has no braces, so that a case can put its
    // own members before or after it.
    const std::string base =
        R"("createdAt":1,"id":"i","length":4,"metadata":"","offset":0,"updatedAt":2)";
    // An unknown member is skipped, and the two optional members may be absent.
    auto minimal = json::read<UploadRecord>("{\"complete\":false," + base + ",\"extra\":[1]}");
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->created_by, std::nullopt);
    EXPECT_EQ(minimal->public_reservation_id, std::nullopt);

    const std::string refused[] = {
        "{" + base + "}",                                       // complete missing
        "{\"complete\":false,\"complete\":true," + base + "}",  // duplicate
        "{\"complete\":0," + base + "}",                        // wrong type
        "{\"complete\":false," + base + ",\"createdBy\":5}",    // wrong type
        "{\"complete\":false," + base + ",\"length\":1.0}",     // duplicate and float
        R"({"complete":false,"createdAt":1,"id":"i","length":-4,"metadata":"","offset":0,"updatedAt":2})",
        R"({"complete":false,"createdAt":1.5,"id":"i","length":4,"metadata":"","offset":0,"updatedAt":2})",
        "[]",
        "{\"complete\":false,",
    };
    // The text is printed on failure because the loop alone would not tell which case was
    // accepted.
    for (const std::string& text : refused)
        EXPECT_FALSE(json::read<UploadRecord>(text).has_value()) << text;
}

}  // namespace
}  // namespace vesk
