/*
 * Tells whether a local TCP port accepts connections by trying a non-blocking connect to the IPv4
 * loopback address, then to the IPv6 one if that fails. The socket closes when each attempt
 * returns, and no data is sent.
 */
#include "platform/loopback_probe.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/unique_fd.hpp"

namespace vesk {

namespace {

bool connects_within(const sockaddr* address, socklen_t length, std::chrono::milliseconds limit) {
    UniqueFd fd(socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (connect(fd.get(), address, length) == 0) return true;
    // EINPROGRESS means the handshake is still under way; other errors, such as a refusal, settle
    // the answer at once.
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd.get(), POLLOUT, 0};
    if (poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // A socket also becomes writable when its connect fails, so only a zero SO_ERROR proves the
    // connection.
    return getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

bool loopback_listener_reachable(std::uint16_t port) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connects_within(reinterpret_cast<sockaddr*>(&ipv4), sizeof ipv4, kLoopbackProbeTime))
        return true;
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    ipv6.sin6_addr = in6addr_loopback;
    return connects_within(reinterpret_cast<sockaddr*>(&ipv6), sizeof ipv6, kLoopbackProbeTime);
}

}  // namespace vesk
