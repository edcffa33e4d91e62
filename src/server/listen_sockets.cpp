/*
 * Opens the listening TCP sockets for one port on all local addresses. IPv6 and IPv4 are each
 * tried on their own, and the two results together decide which sockets are kept. The IPv6 attempt
 * has to come first, because the outcome of the IPv4 attempt is read in the light of it.
 */
#include "server/listen_sockets.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/os_error.hpp"

namespace vesk {

namespace {

// Keeps the raw error number beside the text because `bind_listen_sockets` decides by the number
// and only reports the text.
struct BindFailure {
    int error_number;
    std::string message;
};

using BindResult = std::expected<ListenSocket, BindFailure>;

BindResult bind_wildcard(int family, std::uint16_t port) {
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Reads `errno`, so it must be called directly after the failing call, before anything else
    // can overwrite it. The descriptor closes on return, after the error has been captured.
    const auto failure = [] { return std::unexpected(BindFailure{errno, last_os_error()}); };
    if (!fd) return failure();
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failure();

    // Zeroed storage large enough for either family; it leaves the IPv6 flow and scope fields at
    // 0.
    sockaddr_storage storage{};
    socklen_t length;
    std::string address;
    if (family == AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_addr = in6addr_any;
        // The port goes out in network byte order: 49321 is 0xC0A9, stored as the bytes C0 A9.
        ipv6->sin6_port = htons(port);
        length = sizeof *ipv6;
        address = "[::]:" + std::to_string(port);
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_addr.s_addr = htonl(INADDR_ANY);
        ipv4->sin_port = htons(port);
        length = sizeof *ipv4;
        address = "0.0.0.0:" + std::to_string(port);
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return failure();
    if (listen(fd.get(), kListenBacklog) != 0) return failure();
    return ListenSocket{std::move(fd), std::move(address)};
}

}  // namespace

Result<std::vector<ListenSocket>> bind_listen_sockets(std::uint16_t port) {
    BindResult ipv6 = bind_wildcard(AF_INET6, port);
    BindResult ipv4 = bind_wildcard(AF_INET, port);
    std::vector<ListenSocket> kept;
    // Both succeed when the IPv6 socket takes IPv6 traffic only, so each family needs its own.
    if (ipv6 && ipv4) {
        kept.push_back(std::move(*ipv6));
        kept.push_back(std::move(*ipv4));
    } else if (ipv6) {
        // A dual-stack IPv6 socket already takes the IPv4 connections.
        if (ipv4.error().error_number != EADDRINUSE) return fail(ipv4.error().message);
        kept.push_back(std::move(*ipv6));
    } else if (ipv4) {
        kept.push_back(std::move(*ipv4));
    } else {
        return fail("could not bind IPv6 (" + ipv6.error().message + ") or IPv4 (" +
                    ipv4.error().message + ")");
    }
    return kept;
}

}  // namespace vesk
