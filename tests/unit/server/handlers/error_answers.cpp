/*
 * Checks how a storage failure becomes an HTTP error answer in either of two styles.
 * storage_error_reply picks the status and the JSON body from the kind of StorageError, and the
 * style decides on the wording, the reason and the extra headers. It also logs certain I/O
 * failures on the way, which the tests observe through log::Capture. error_reply builds the same
 * shape from a status and a message given directly.
 */
#include "server/handlers/error_answers.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "storage/storage_error.hpp"

namespace vesk {
namespace {

// Opens the header list of a Tus answer, in this order; the expected lists are made by appending
// to a copy.
const HeaderList kTus = {{"Tus-Resumable", "1.0.0"},
                         {"Tus-Version", "1.0.0"},
                         {"Tus-Extension", "creation,termination"}};

struct ReplyCase {
    StorageError error;
    std::uint16_t status;
    std::string body;
};

TEST(ErrorReplyTest, TusRepliesCarryTheTusHeadersAndReason) {
    // An invalid error brings its own text, while the other kinds have fixed sentences. The
    // statuses are the same in both styles, but a missing item is an upload here and a file or
    // message in the plain style.
    const ReplyCase cases[] = {
        {StorageError::invalid("Upload chunk is incomplete."), 400,
         R"({"error":"Upload chunk is incomplete."})"},
        {StorageError::not_found(), 404, R"({"error":"Upload not found."})"},
        {StorageError::forbidden(), 403, R"({"error":"This upload belongs to another account."})"},
        {StorageError::full(), 413, R"({"error":"Allocated storage is full."})"},
        {StorageError::already_exists(), 409, R"({"error":"Upload already exists."})"},
    };
    for (const ReplyCase& c : cases) {
        const ErrorReply reply = storage_error_reply(c.error, AnswerStyle::Tus);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.reason, "Tus Error");
        EXPECT_EQ(reply.body, c.body);
        HeaderList expected = kTus;
        expected.emplace_back("Content-Type", "application/json; charset=utf-8");
        EXPECT_EQ(reply.headers, expected);
    }
    const ErrorReply mismatch =
        storage_error_reply(StorageError::offset_mismatch(100), AnswerStyle::Tus);
    EXPECT_EQ(mismatch.status, 409);
    EXPECT_EQ(mismatch.body, R"({"error":"Upload offset does not match."})");
    // Three Tus headers, the content type and the offset make five. The offset tells the client
    // where the upload really stands.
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
        const ErrorReply reply = storage_error_reply(c.error, AnswerStyle::Plain);
        EXPECT_EQ(reply.status, c.status);
        // The reason stays unset, which leaves the usual phrase for the status; the Tus style sets
        // one of its own.
        EXPECT_FALSE(reply.reason.has_value());
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"}}));
    }
    const ErrorReply mismatch =
        storage_error_reply(StorageError::offset_mismatch(7), AnswerStyle::Plain);
    EXPECT_EQ(mismatch.status, 409);
    // The offset comes before the content type here but after it in the Tus style, and comparing
    // whole lists fixes that order.
    EXPECT_EQ(mismatch.headers, (HeaderList{{"Upload-Offset", "7"},
                                            {"Content-Type", "application/json; charset=utf-8"}}));
}

TEST(ErrorReplyTest, IoIsWarnedAboutBeforeThe500) {
    for (AnswerStyle style : {AnswerStyle::Tus, AnswerStyle::Plain}) {
        // A new capture for each style starts without lines; a shared one would hold two warnings
        // on the second pass.
        log::Capture capture;
        const ErrorReply reply =
            storage_error_reply(StorageError::io("Input/output error (os error 5)"), style);
        EXPECT_EQ(reply.status, 500);
        // The client gets a general sentence, and the system's own message goes to the log only.
        EXPECT_EQ(reply.body, R"({"error":"Vesk storage could not complete the request."})");
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{"! Storage I/O error: Input/output error (os error 5)"});
    }
    log::Capture capture;
    // Running out of allocated storage is a 413 and no I/O error, so nothing is logged.
    storage_error_reply(StorageError::full(), AnswerStyle::Tus);
    EXPECT_TRUE(capture.lines().empty());
}

// The caller says a full disk once per spell, not once per request.
TEST(ErrorReplyTest, AFullDiskIsA500WithoutAWarningOfItsOwn) {
    for (AnswerStyle style : {AnswerStyle::Tus, AnswerStyle::Plain}) {
        log::Capture capture;
        // The answer is the same as for any other I/O error above; only the ENOSPC behind it keeps
        // the log silent.
        const ErrorReply reply = storage_error_reply(StorageError::io(OsError{ENOSPC}), style);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, R"({"error":"Vesk storage could not complete the request."})");
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(ErrorReplyTest, TusRefusalsAndStorageFailuresShareOneShape) {
    // The two answers differ in status and body, so only their headers are compared: a refusal
    // made directly must carry the same Tus headers as a storage failure.
    EXPECT_EQ(storage_error_reply(StorageError::not_found(), AnswerStyle::Tus).headers,
              error_reply(AnswerStyle::Tus, 415, "PATCH requires application/offset+octet-stream.")
                  .headers);
    const ErrorReply refusal = error_reply(AnswerStyle::Plain, 404, "File not found.");
    EXPECT_EQ(refusal.status, 404);
    EXPECT_FALSE(refusal.reason.has_value());
    EXPECT_EQ(refusal.body, R"({"error":"File not found."})");
}

}  // namespace
}  // namespace vesk
