// A request refused before its body was read, while the client is still sending that body: the
// client must get to read the whole answer instead of a connection reset, and the node must not
// take in a body without end for it.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/tus_client.hpp"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// Far more than the socket buffers between client and node hold, so the client is still sending
// when the answer comes.
constexpr std::size_t kBodySize = 16 << 20;

class RefusedBodies : public ::testing::Test {
  protected:
    RefusedBodies() : owner_(node_, node_.owner_ticket()) {}

    // A PATCH head for `location` with its body length and the given framing headers.
    std::string patch_head(const TusClient& client, const std::string& location,
                           std::uint64_t offset, const std::string& framing = "") const {
        std::string head = client.patch_request(location, offset, kBodySize);
        head.insert(head.size() - 2, framing);
        return head;
    }

    RunningNode node_;
    TusClient owner_;
};

TEST_F(RefusedBodies, ClientThatSendsItsWholeBodyReadsTheWholeAnswer) {
    const std::string location = owner_.create_location(kPrivateFiles, 10);
    TusClient stranger(node_, node_.ticket_for(DevCoordinator::grant("mallory")));
    std::string unauthenticated = patch_head(owner_, location, 0);
    const std::size_t authorization = unauthenticated.find("Authorization");
    unauthenticated.erase(authorization,
                          unauthenticated.find("\r\n", authorization) + 2 - authorization);
    // Creation with a body bigger than the quota allows.
    const std::string creation = build_request("POST", kPrivateFiles,
                                               {{"Authorization", "Bearer " + node_.owner_ticket()},
                                                {"Tus-Resumable", "1.0.0"},
                                                {"Upload-Length", std::to_string(8ull << 30)},
                                                {"Content-Type", "application/offset+octet-stream"},
                                                {"Content-Length", std::to_string(kBodySize)}});

    struct Case {
        const char* name;
        std::string head;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no ticket", unauthenticated, 401, "Authentication required."},
        {"no write right", patch_head(stranger, location, 0), 403,
         "This space is read-only for your account."},
        {"chunk past the length", patch_head(owner_, location, 0), 409,
         "Upload offset does not match."},
        {"quota", creation, 413, "Allocated storage is full."},
        {"chunked framing", patch_head(owner_, location, 0, "Transfer-Encoding: chunked\r\n"), 501,
         "Transfer-Encoding is not supported; send a Content-Length."},
    };
    const std::string body = patterned_bytes(kBodySize);
    for (const Case& refused : cases) {
        RawConnection connection(node_.port());
        ASSERT_TRUE(connection.send_all(refused.head)) << refused.name;
        EXPECT_TRUE(connection.send_all(body)) << refused.name << ": the node reset the connection";
        expect_error(connection.read_answer(), refused.status, refused.message, refused.name);
    }
    EXPECT_EQ(owner_.head(location).header("upload-offset"), "0");
}

TEST_F(RefusedBodies, CurlUploadingToAForeignUploadReportsTheRefusal) {
    const std::string location = owner_.create_location(kPrivateFiles, kBodySize);
    const std::filesystem::path file = node_.home().root() / "chunk.bin";
    std::ofstream(file, std::ios::binary) << patterned_bytes(kBodySize);
    const std::string stranger = node_.ticket_for(DevCoordinator::grant("mallory"));
    // Without "Expect: 100-continue" curl sends the body straight after the head, as browsers do.
    ChildProcess curl(
        CURL_EXECUTABLE,
        {"--silent", "--show-error", "--request", "PATCH", "--header", "Expect:", "--header",
         "Authorization: Bearer " + stranger, "--header", "Tus-Resumable: 1.0.0", "--header",
         "Upload-Offset: 0", "--header", "Content-Type: application/offset+octet-stream",
         "--data-binary", "@" + file.string(), "--write-out", " %{http_code}",
         "http://127.0.0.1:" + std::to_string(node_.port()) + location},
        node_.home().environment);
    ASSERT_EQ(curl.wait(30s), 0) << curl.collected_errors();
    EXPECT_EQ(curl.collected_output(),
              error_body("This space is read-only for your account.") + " 403");
}

// A client that never stops sending gets its answer and then loses the connection once the node
// has discarded a bounded amount; it is never taken in without end.
TEST_F(RefusedBodies, EndlessBodyIsCutOffAfterABoundedAmount) {
    const std::string location = owner_.create_location(kPrivateFiles, 10);
    const UniqueFd socket = test::connect_loopback(node_.port());
    std::string head = owner_.patch_request(location, 0, 1ull << 40);
    ASSERT_NO_FATAL_FAILURE(test::send_text(socket, head));

    const std::string filler(1 << 16, 'x');
    std::uint64_t sent = 0;
    std::string answer;
    bool answer_ended = false;  // the node has shut its sending side
    bool cut_off = false;       // the node has closed the connection
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!cut_off && std::chrono::steady_clock::now() < deadline) {
        const short events = answer_ended ? POLLOUT : POLLIN | POLLOUT;
        pollfd ready{.fd = socket.get(), .events = events, .revents = 0};
        ASSERT_GE(::poll(&ready, 1, 100), 0);
        if (!answer_ended && (ready.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
            answer_ended = got == 0;
            cut_off = got < 0 && errno != EAGAIN;
        }
        if (ready.revents & (POLLOUT | POLLERR | POLLHUP)) {
            const ssize_t put =
                ::send(socket.get(), filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0) sent += static_cast<std::uint64_t>(put);
            cut_off = cut_off || (put < 0 && errno != EAGAIN);
        }
    }
    EXPECT_TRUE(answer_ended) << "the answer ended in a reset";
    EXPECT_TRUE(cut_off) << "still connected after " << sent << " bytes";
    EXPECT_LT(sent, 256ull << 20);
    expect_error(parse_answer(answer), 409, "Upload offset does not match.");
}

}  // namespace
}  // namespace vesk::testing
