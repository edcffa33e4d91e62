// Clients that send "Expect: 100-continue" (curl does for any body over 1 MiB) hold the body back
// until the node tells them to go on. The interim answer comes once the request has passed every
// check that could refuse it; a refused request gets its final answer alone.

#include <gtest/gtest.h>

#include "support/node_fixture.hpp"
#include "support/shared_node.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
// Larger than curl's threshold for sending the expectation.
constexpr std::size_t kChunkSize = (1 << 20) + 4096;

class ExpectContinue : public SharedNodeTest {
  protected:
    // A PATCH head as `client` would send it, with the expectation added.
    static std::string expecting_head(const TusClient& client, const std::string& location,
                                      std::uint64_t offset, std::uint64_t length,
                                      const std::string& expectation = "100-continue") {
        std::string head = client.patch_request(location, offset, length);
        head.insert(head.size() - 2, "Expect: " + expectation + "\r\n");
        return head;
    }
};

TEST_F(ExpectContinue, InterimAnswerComesBeforeTheBodyIsSent) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, kChunkSize);
    const std::string bytes = patterned_bytes(kChunkSize);

    RawConnection connection(node().port());
    ASSERT_TRUE(connection.send_all(expecting_head(client, location, 0, kChunkSize)));
    // Nothing of the body has been sent: only the interim answer can arrive now.
    EXPECT_EQ(connection.read_head(), kInterim);
    ASSERT_TRUE(connection.send_all(bytes));
    HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 204) << answer.raw;
    EXPECT_EQ(answer.header("upload-offset"), std::to_string(kChunkSize));
    EXPECT_EQ(read_file(data_file(node(), "private", id_of(location))), bytes);
}

TEST_F(ExpectContinue, ExpectationIsMatchedWithoutRegardToCase) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 4);
    RawConnection connection(node().port());
    ASSERT_TRUE(connection.send_all(expecting_head(client, location, 0, 4, "100-Continue")));
    EXPECT_EQ(connection.read_head(), kInterim);
    ASSERT_TRUE(connection.send_all("abcd"));
    EXPECT_EQ(connection.read_answer().status, 204);
}

// Each refusal below is decided before the body: the client, which never sends it, must get the
// final answer straight away and no interim line.
TEST_F(ExpectContinue, RefusedRequestGetsOnlyItsFinalAnswer) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, kChunkSize);
    TusClient stranger(node(), node().ticket_for(DevCoordinator::grant("mallory")));
    std::string unauthenticated = expecting_head(client, location, 0, kChunkSize);
    unauthenticated.erase(unauthenticated.find("Authorization"),
                          unauthenticated.find("\r\n", unauthenticated.find("Authorization")) -
                              unauthenticated.find("Authorization") + 2);
    std::string wrong_type = expecting_head(client, location, 0, kChunkSize);
    wrong_type.replace(wrong_type.find("application/offset+octet-stream"), 31, "text/plain");

    struct Case {
        std::string name;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"no ticket", unauthenticated, 401},
        {"wrong content type", wrong_type, 415},
        {"another account's upload", expecting_head(stranger, location, 0, kChunkSize), 403},
        {"offset mismatch", expecting_head(client, location, 5, kChunkSize - 5), 409},
        {"chunk past the length", expecting_head(client, location, 0, kChunkSize + 1), 409},
        {"unknown upload",
         expecting_head(client,
                        std::string(kPrivateFiles) + "/00000000-0000-4000-8000-000000000000", 0,
                        kChunkSize),
         404},
    };
    for (const Case& refused : cases) {
        RawConnection connection(node().port());
        ASSERT_TRUE(connection.send_all(refused.head)) << refused.name;
        const std::string head = connection.read_head();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(refused.status) + " "))
            << refused.name << ": " << head;
        HttpAnswer rest = connection.read_answer();
        EXPECT_EQ(rest.raw.find("100 Continue"), std::string::npos) << refused.name;
    }
    EXPECT_EQ(client.head(location).header("upload-offset"), "0");
}

TEST_F(ExpectContinue, Http10RequestIsNotSentAnInterimAnswer) {
    TusClient client = owner();
    const std::string location = client.create_location(kPrivateFiles, 4);
    std::string head = expecting_head(client, location, 0, 4);
    head.replace(head.find("HTTP/1.1"), 8, "HTTP/1.0");
    RawConnection connection(node().port());
    ASSERT_TRUE(connection.send_all(head + "abcd"));
    HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 204) << answer.raw;
    EXPECT_EQ(answer.raw.find("100 Continue"), std::string::npos);
}

}  // namespace
}  // namespace vesk::testing
