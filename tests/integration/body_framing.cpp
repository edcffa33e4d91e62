// Requests whose body framing is ambiguous, through the real binary: they are answered with a
// JSON refusal before any body byte is read, and nothing of them reaches an upload.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTransferEncoding =
    "Transfer-Encoding is not supported; send a Content-Length.";
constexpr const char* kConflictingLengths =
    "Content-Length is given more than once with different values.";
constexpr const char* kSpaceBeforeColon =
    "White space between a header name and its colon is not allowed.";
constexpr const char* kFolded = "Folded header lines are not supported.";

struct FramingCase {
    const char* name;
    std::string framing;  // header lines, each ending in CRLF
    std::string body;
    int status;
    const char* message;
};

std::string patch_head(const std::string& location, const std::string& ticket,
                       const std::string& framing) {
    return "PATCH " + location + " HTTP/1.1\r\nHost: node\r\nAuthorization: Bearer " + ticket +
           "\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: 0\r\n"
           "Content-Type: application/offset+octet-stream\r\n" +
           framing + "\r\n";
}

void expect_refusal(const HttpAnswer& answer, int status, const std::string& message,
                    const char* name) {
    EXPECT_EQ(answer.status, status) << name << "\n" << answer.raw;
    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8") << name;
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*") << name;
    EXPECT_EQ(answer.body, R"({"error":")" + message + R"("})") << name;
}

TEST(BodyFraming, AmbiguousFramingIsAnsweredAndStoresNothing) {
    RunningNode node;
    const std::string ticket = node.owner_ticket();
    TusClient tus(node, ticket);
    const std::string location = tus.create_location(kPrivateFiles, 10);
    const std::filesystem::path data = data_file(node, "private", id_of(location));

    // "5\r\nhello\r\n" is ten bytes: with the chunked framing taken as data it would complete the
    // ten-byte upload with garbage.
    const std::string chunked = "5\r\nhello\r\n";
    const FramingCase cases[] = {
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", chunked,
         501, kTransferEncoding},
        {"length before chunked", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", chunked,
         501, kTransferEncoding},
        {"chunked alone", "Transfer-Encoding: chunked\r\n", chunked + "0\r\n\r\n", 501,
         kTransferEncoding},
        {"identity", "transfer-encoding: identity\r\nContent-Length: 10\r\n", chunked, 501,
         kTransferEncoding},
        {"two lengths", "Content-Length: 10\r\nContent-Length: 5\r\n", chunked, 400,
         kConflictingLengths},
        {"two chunk lengths", "X-Ostrel-Chunk-Length: 10\r\nX-Ostrel-Chunk-Length: 4\r\n", chunked,
         400, kConflictingLengths},
        {"blank before colon", "Content-Length : 10\r\n", chunked, 400, kSpaceBeforeColon},
        {"tab before colon", "Transfer-Encoding\t: chunked\r\nContent-Length: 10\r\n", chunked, 400,
         kSpaceBeforeColon},
        {"folded header", "Content-Length: 10\r\nX-Note: a\r\n Transfer-Encoding: chunked\r\n",
         chunked, 400, kFolded},
        {"folded with a tab", "X-Note: a\r\n\tContent-Length: 4\r\nContent-Length: 10\r\n", chunked,
         400, kFolded},
    };
    for (const FramingCase& c : cases) {
        HttpAnswer answer = exchange(node.port(), patch_head(location, ticket, c.framing) + c.body);
        expect_refusal(answer, c.status, c.message, c.name);
        EXPECT_EQ(tus.head(location).header("upload-offset"), "0") << c.name;
        EXPECT_EQ(std::filesystem::file_size(data), 0u) << c.name;
    }
    // The same length given twice is no conflict, and a plain request still works.
    HttpAnswer same_twice = exchange(
        node.port(), patch_head(location, ticket, "Content-Length: 10\r\nContent-Length: 10\r\n") +
                         "0123456789");
    EXPECT_EQ(same_twice.status, 204) << same_twice.raw;
    EXPECT_EQ(read_file(data), "0123456789");
}

TEST(BodyFraming, RefusalComesBeforeAnyBodyByteIsAwaited) {
    RunningNode node;
    const std::string ticket = node.owner_ticket();
    TusClient tus(node, ticket);
    const std::string location = tus.create_location(kPrivateFiles, 10);

    // The head announces a body that never comes; the answer must not wait for it.
    RawConnection connection(node.port());
    ASSERT_TRUE(connection.send_all(
        patch_head(location, ticket, "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n")));
    const auto start = std::chrono::steady_clock::now();
    HttpAnswer answer = connection.read_answer(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    expect_refusal(answer, 501, kTransferEncoding, "head only");
}

TEST(BodyFraming, MalformedHeadsAreStillClosedSilently) {
    RunningNode node;
    // A line without a colon stays an unanswered request, even with a framing problem before it.
    for (const std::string head :
         {"GET /v1/health HTTP/1.1\r\nTransfer-Encoding: chunked\r\nno colon\r\n\r\n",
          "GET /v1/health HTTP/1.1\r\nX-Note: a\r\n continued\r\n\r\n",
          "GET /a/../b HTTP/1.1\r\nContent-Length : 1\r\n\r\n"}) {
        HttpAnswer answer = exchange(node.port(), head);
        EXPECT_EQ(answer.status, 0) << head;
        EXPECT_TRUE(answer.raw.empty()) << head;
    }
}

}  // namespace
}  // namespace vesk::testing
