/*
 * Pins what clients and logs see of a StorageError, and the JSON form of an UploadRecord. Two
 * mappers turn the same errors into replies with the same statuses, but each words some bodies for
 * its own endpoint and orders its headers differently, so each has a table of expected replies.
 * I/O errors stand apart: both mappers log the detail to stderr and send only a general 500. The
 * record tests write one record, read it back for equality, then give the reader damaged variants
 * of a valid base.
 */
#include "storage/error_reply.hpp"

#include <gtest/gtest.h>

#include "storage/storage_error.hpp"
#include "storage/upload_record.hpp"

namespace vesk {
namespace {

// These lead the headers of each tus reply in the table below. Header lists compare in order, so
// the order here is part of what is checked.
const HeaderList kTus = {{"Tus-Resumable", "1.0.0"},
                         {"Tus-Version", "1.0.0"},
                         {"Tus-Extension", "creation,termination"}};

TEST(StorageErrorTest, EachVariantHasItsOwnMessage) {
    EXPECT_EQ(StorageError::io("Disk quota exceeded (os error 122)").message(),
              "Disk quota exceeded (os error 122)");
    EXPECT_EQ(StorageError::invalid("Upload metadata is invalid.").message(),
              "Upload metadata is invalid.");
    EXPECT_EQ(StorageError::not_found().message(), "Upload or attachment was not found.");
    EXPECT_EQ(StorageError::forbidden().message(), "This item belongs to another account.");
    EXPECT_EQ(StorageError::full().message(), "Allocated storage is full.");
    EXPECT_EQ(StorageError::already_exists().message(), "Message already exists.");
    // This is 2^64 - 1, the largest 64-bit offset. The message has to print it unsigned, as a
    // signed conversion would show -1.
    EXPECT_EQ(StorageError::offset_mismatch(18446744073709551615u).message(),
              "Upload offset does not match (18446744073709551615).");
}

// One row of an error-to-reply table. Reason and headers do not vary between rows, so the loops
// check them instead of the table.
struct ReplyCase {
    StorageError error;
    std::uint16_t status;
    std::string body;
};

TEST(ErrorReplyTest, TusRepliesCarryTheTusHeadersAndReason) {
    const ReplyCase cases[] = {
        {StorageError::invalid("Upload chunk is incomplete."), 400,
         R"({"error":"Upload chunk is incomplete."})"},
        {StorageError::not_found(), 404, R"({"error":"Upload not found."})"},
        {StorageError::forbidden(), 403, R"({"error":"This upload belongs to another account."})"},
        {StorageError::full(), 413, R"({"error":"Allocated storage is full."})"},
        {StorageError::already_exists(), 409, R"({"error":"Upload already exists."})"},
    };
    for (const ReplyCase& c : cases) {
        const ErrorReply reply = tus_error_reply(c.error);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, "Tus Error");
        EXPECT_EQ(reply.body, c.body);
        // A fresh copy for each row, because Content-Type is appended and the shared list is
        // const.
        HeaderList expected = kTus;
        expected.emplace_back("Content-Type", "application/json; charset=utf-8");
        EXPECT_EQ(reply.headers, expected);
    }
    // A mismatch has a test of its own because it adds a header, making five where the rows above
    // have four. The body leaves the number out, so a client learns the real offset from
    // Upload-Offset alone.
    const ErrorReply mismatch = tus_error_reply(StorageError::offset_mismatch(100));
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(mismatch.body, R"({"error":"Upload offset does not match."})");
    // Stops the test on a wrong size, since back() on an empty list is undefined.
    ASSERT_EQ(mismatch.headers.size(), 5u);
    EXPECT_EQ(mismatch.headers.back(),
              (std::pair<std::string, std::string>{"Upload-Offset", "100"}));
}

TEST(ErrorReplyTest, StorageRepliesUseTheStandardReason) {
    const ReplyCase cases[] = {
        {StorageError::invalid("Post text is invalid."), 400,
         R"({"error":"Post text is invalid."})"},
        {StorageError::not_found(), 404, R"({"error":"File or message not found."})"},
        {StorageError::forbidden(), 403,
         R"({"error":"This space is read-only for your account."})"},
        {StorageError::full(), 413, R"({"error":"Allocated storage is full."})"},
        {StorageError::already_exists(), 409, R"({"error":"Message already exists."})"},
    };
    for (const ReplyCase& c : cases) {
        const ErrorReply reply = storage_error_reply(c.error);
        EXPECT_EQ(reply.status, c.status);
        // The reason is optional: the tus mapper sets its own phrase, while this one leaves it
        // empty.
        EXPECT_FALSE(reply.reason.has_value());
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"}}));
    }
    // Upload-Offset precedes Content-Type in this reply, whereas the tus reply ends with it. The
    // ordered comparison would fail if the two were swapped.
    const ErrorReply mismatch = storage_error_reply(StorageError::offset_mismatch(7));
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(mismatch.headers, (HeaderList{{"Upload-Offset", "7"},
                                            {"Content-Type", "application/json; charset=utf-8"}}));
}

TEST(ErrorReplyTest, IoIsWarnedAboutBeforeThe500) {
    // The braced list deduces one pointer type, so this compiles only while both mappers share a
    // signature.
    for (auto map : {&tus_error_reply, &storage_error_reply}) {
        ::testing::internal::CaptureStderr();
        const ErrorReply reply = map(StorageError::io("No space left on device (os error 28)"));
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply.status, 500);
        // The operating system's text goes to the log and stays out of the body sent to the
        // client.
        EXPECT_EQ(reply.body, R"({"error":"Vesk storage could not complete the request."})");
        // A search rather than an equality test lets the logger put a prefix before the message.
        // The newline in the pattern still requires that nothing follows the message on its line.
        EXPECT_NE(logged.find("Storage I/O error: No space left on device (os error 28)\n"),
                  std::string::npos)
            << logged;
    }
    ::testing::internal::CaptureStderr();
    // The reply is ignored because only stderr matters: a full store is an ordinary refusal and
    // logs nothing.
    tus_error_reply(StorageError::full());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(UploadRecordTest, WritesMembersInTheirFixedOrder) {
    // The values are positional, so they follow the member order of UploadRecord, which is also
    // the order of the JSON keys. The length is the largest unsigned 64-bit number and updatedAt
    // is negative, so a wrong signedness in either would show.
    const UploadRecord record{true,
                              1700000000000,
                              "0f8fad5b-d9cb-469f-a165-70867728950e",
                              18446744073709551615u,
                              "filename YS50eHQ=",
                              3,
                              -1,
                              "ana",
                              std::nullopt};
    const std::string text = upload_record_to_json(record);
    // The exact text fixes key order and spacing, and requires an absent optional to be written as
    // null instead of being left out.
    EXPECT_EQ(
        text,
        R"({"complete":true,"createdAt":1700000000000,"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
        R"("length":18446744073709551615,"metadata":"filename YS50eHQ=","offset":3,)"
        R"("updatedAt":-1,"createdBy":"ana","publicReservationId":null})");
    // The round trip also shows that null reads back as an empty optional.
    EXPECT_EQ(upload_record_from_json(text).value(), record);
}

TEST(UploadRecordTest, ReadsStrictly) {
    // A fragment without braces and without "complete", so that each case can wrap it and add or
    // repeat members.
    const std::string base =
        R"("createdAt":1,"id":"i","length":4,"metadata":"","offset":0,"updatedAt":2)";
    // An unknown member is ignored, and the two optional members may be missing altogether, which
    // reads the same as null.
    auto minimal = upload_record_from_json("{\"complete\":false," + base + ",\"extra\":[1]}");
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->created_by, std::nullopt);
    EXPECT_EQ(minimal->public_reservation_id, std::nullopt);

    // Besides the cases marked below, a negative length is refused because lengths are unsigned,
    // and a createdAt of 1.5 because times are whole numbers. The last two are a top-level array
    // and a text that breaks off.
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
    for (const std::string& text : refused)
        EXPECT_FALSE(upload_record_from_json(text).has_value()) << text;
}

}  // namespace
}  // namespace vesk
