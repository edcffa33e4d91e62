/*
 * Collects the machine's addresses from the `hostname` program and, only when that gives none,
 * from the source address the kernel would pick for an outside host. The IPv4 route is asked
 * first, and the IPv6 route only if the list is still empty. Whatever was found is then sorted,
 * freed of duplicates and cut to the limit, in that order.
 */
#include "device/local_addresses.hpp"

#include <algorithm>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

// Fills the port of the target address; as no packet is sent, nothing has to listen there.
constexpr std::uint16_t kRouteLookupPort = 80;

// Owns one UDP descriptor and closes it on every return path of the lookup. Copying is deleted
// because two owners would close the same descriptor twice.
class Socket {
  public:
    explicit Socket(int family) : fd_(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Connecting a UDP socket only picks a route and a source address; nothing goes on the wire.
template <class Address>
std::optional<Address> source_address_towards(int family, const Address& target) {
    Socket socket(family);
    if (socket.fd() < 0) return std::nullopt;
    Address any{};
    if constexpr (std::is_same_v<Address, sockaddr_in>) {
        any.sin_family = AF_INET;
    } else {
        any.sin6_family = AF_INET6;
    }
    // Binding to the wildcard address and port 0 leaves the source address open, so that connect
    // fills it in from the chosen route.
    if (bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return std::nullopt;
    if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return std::nullopt;
    Address local{};
    // Goes in as the size of the buffer and comes back as the size of the address.
    socklen_t length = sizeof local;
    if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::nullopt;
    return local;
}

std::optional<std::string> ipv4_route_source(const std::string& target_text) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kRouteLookupPort);
    // inet_pton returns 1 only for a well-formed address; 0 means bad text and -1 an unsupported
    // family.
    if (inet_pton(AF_INET, target_text.c_str(), &target.sin_addr) != 1) return std::nullopt;
    const auto local = source_address_towards(AF_INET, target);
    if (!local) return std::nullopt;
    // In host order the first octet is in the top eight bits, so shifting right by 24 isolates it.
    // This rejects the whole 127 block, not just one loopback address.
    const std::uint32_t host_order = ntohl(local->sin_addr.s_addr);
    if (host_order == INADDR_ANY || (host_order >> 24) == 127) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> ipv6_route_source(const std::string& target_text) {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(kRouteLookupPort);
    if (inet_pton(AF_INET6, target_text.c_str(), &target.sin6_addr) != 1) return std::nullopt;
    const auto local = source_address_towards(AF_INET6, target);
    if (!local) return std::nullopt;
    // Neither address can be reached from another machine, so such an answer counts as none.
    if (IN6_IS_ADDR_UNSPECIFIED(&local->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&local->sin6_addr))
        return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &local->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

std::vector<std::string> addresses_from_hostname() {
    std::vector<std::string> addresses;
    const auto run = run_process("hostname", {"-I"});
    if (!run) return addresses;
    const std::string output = to_valid_utf8(run->output);
    // Words are taken as printed, without checking that they are addresses; empty output leads to
    // the route lookups.
    for (const std::string_view word : split_whitespace(output)) addresses.emplace_back(word);
    return addresses;
}

}  // namespace

std::vector<std::string> local_addresses(const RouteLookupTargets& targets) {
    std::vector<std::string> addresses = addresses_from_hostname();
    if (addresses.empty()) {
        if (auto address = ipv4_route_source(targets.ipv4))
            addresses.push_back(std::move(*address));
    }
    if (addresses.empty()) {
        if (auto address = ipv6_route_source(targets.ipv6))
            addresses.push_back(std::move(*address));
    }
    // std::unique drops only neighbouring duplicates, so sorting must come first. The order is
    // that of text, which puts "10." before "9.".
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    // Cutting last keeps duplicates from using up places.
    if (addresses.size() > kMaxLocalAddresses) addresses.resize(kMaxLocalAddresses);
    return addresses;
}

}  // namespace vesk
