/*
 * Occupies a numeric address and port with a listening socket for the lifetime of the object. The
 * constructor derives the address family from the text, then creates, binds and listens; a failure
 * on the way throws. No connection is ever accepted.
 */
#include "support/loopback_listener.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::testing {

LoopbackListener::LoopbackListener(const std::string& address, std::uint16_t port,
                                   bool dual_stack) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Both pointers view the same storage, so the family is written only once the text has parsed,
    // and later steps read it from there.
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        length = sizeof *ipv4;
    } else if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        length = sizeof *ipv6;
    } else {
        throw std::invalid_argument("not a numeric address: " + address);
    }
    fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    if (storage.ss_family == AF_INET6) {
        // This has to be set before bind(). With 0, a socket on "::" takes the port for IPv4 too.
        const int only = dual_stack ? 0 : 1;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd_, 16) != 0) {
        // The reason is copied first because close() may change errno. The destructor does not run
        // for a throwing constructor, so the descriptor is closed here.
        const std::string reason = std::strerror(errno);
        close(fd_);
        throw std::runtime_error("cannot listen on [" + address + "]:" + std::to_string(port) +
                                 ": " + reason);
    }
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace vesk::testing
