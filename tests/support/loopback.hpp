/*
 * Gives tests both ends of a TCP connection on the IPv4 or IPv6 loopback address. A test opens a
 * listener on a port the kernel picks, connects to that port, writes text and collects what comes
 * back until the peer closes. Failures are reported as test failures, not as exceptions or error
 * codes. Helpers that return a value carry on after a failed check, because the fatal assertions
 * of GoogleTest work only in functions returning void.
 */
#pragma once

// Real TCP sockets on the loopback interface for tests of the HTTP server.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/eventually.hpp"

namespace vesk::test {

// Pairs a listening socket with the port it got, in host byte order, ready to pass to
// connect_loopback().
struct Listening {
    UniqueFd socket;
    std::uint16_t port = 0;
};

inline Listening listen_loopback(bool ipv6 = false) {
    UniqueFd socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(socket);
    // The port stays zero in this cleared storage, which makes bind() choose a free one;
    // getsockname() below then writes the chosen port into the same storage.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in4;
    }
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // Nothing here accepts. The kernel completes connections into this backlog, so a client can
    // connect before the code under test calls accept.
    EXPECT_EQ(::listen(socket.get(), 512), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(address).sin_port);
    return {std::move(socket), port};
}

inline UniqueFd connect_loopback(std::uint16_t port, bool ipv6 = false) {
    UniqueFd socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int result = -1;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(result, 0) << "connect to port " << port;
    return socket;
}

// One send() may take only part of the text, so the rest is offered again. A failed assertion
// returns from this helper alone; the calling test goes on.
inline void send_text(const UniqueFd& socket, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(socket.get(), text.data(), text.size(), MSG_NOSIGNAL);
        ASSERT_GT(sent, 0);
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the peer sends until it closes, giving up after `limit`.
inline std::string read_until_closed(const UniqueFd& socket,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The cast drops fractions, so less than one millisecond left counts as none. Computing
        // the remainder each round keeps `limit` a bound on the whole read, not on each wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "peer did not close within the limit";
            return received;
        }
        pollfd readiness{.fd = socket.get(), .events = POLLIN, .revents = 0};
        if (::poll(&readiness, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        // An error such as a connection reset ends the read like an orderly close, without a test
        // failure.
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace vesk::test
