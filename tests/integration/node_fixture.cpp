// The fixture that starts the node for the other integration tests, where it meets a machine
// that other tests and programs share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/node_fixture.hpp"

namespace vesk::testing {
namespace {

// A listener on every address of `port`, IPv4 included, as another program would hold it.
UniqueFd hold_port(std::uint16_t port) {
    UniqueFd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int no = 0;
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket.get(), 1), 0);
    return socket;
}

// The port is chosen before the node starts; whoever takes it meanwhile must not fail the test.
TEST(NodeFixture, ANodeWhosePortWasTakenStartsOnAnotherOne) {
    NodeOptions options;
    options.start = false;
    RunningNode node(options);
    const std::uint16_t chosen = node.port();
    const UniqueFd taken = hold_port(chosen);

    node.start();
    EXPECT_NE(node.port(), chosen);
    EXPECT_EQ(node.call("GET", "/v1/health", std::nullopt).status, 200);
}

}  // namespace
}  // namespace vesk::testing
