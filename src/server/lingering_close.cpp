#include "server/lingering_close.hpp"

#include <array>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace vesk {

namespace {

// What one read takes off the socket while lingering.
constexpr std::size_t kDiscardChunkBytes = 16384;

}  // namespace

void linger_before_close(int socket, const Clock& clock, LingerLimits limits) {
    if (::shutdown(socket, SHUT_WR) != 0) return;
    const auto deadline = clock.monotonic() + limits.time;
    std::array<char, kDiscardChunkBytes> discarded;
    std::uint64_t total = 0;
    while (total < limits.bytes) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.monotonic());
        if (left.count() <= 0) return;
        pollfd readable{.fd = socket, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        // Without waiting: the socket may be in blocking mode, and poll has already waited.
        const ssize_t received = ::recv(socket, discarded.data(), discarded.size(), MSG_DONTWAIT);
        if (received == 0) return;
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return;
        }
        total += static_cast<std::uint64_t>(received);
    }
}

}  // namespace vesk
