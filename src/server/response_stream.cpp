#include "server/response_stream.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include "platform/os_error.hpp"

namespace vesk {

namespace {

constexpr std::string_view kWriteZero = "failed to write whole buffer";
// sendfile moves at most this much per call on Linux anyway.
constexpr std::uint64_t kSendfileStep = 0x7ffff000;

}  // namespace

Status ResponseStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (sent == 0) return fail(std::string(kWriteZero));
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<std::uint64_t> ResponseStream::send_file(int file, std::uint64_t offset,
                                                std::uint64_t length,
                                                std::chrono::milliseconds stall_limit) {
    if (headers_only_) return 0;
    // Without blocking, so that a stalled peer is noticed by the wait below and not by a send
    // that would wait for it without end.
    const int flags = ::fcntl(socket_, F_GETFL);
    if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(last_os_error());
    off_t position = static_cast<off_t>(offset);
    std::uint64_t sent_total = 0;
    while (sent_total < length) {
        const std::size_t step = std::min(length - sent_total, kSendfileStep);
        const ssize_t sent = ::sendfile(socket_, file, &position, step);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
            pollfd writable{.fd = socket_, .events = POLLOUT, .revents = 0};
            const int ready = ::poll(&writable, 1, static_cast<int>(stall_limit.count()));
            if (ready == 0) return fail(os_error_message(ETIMEDOUT));
            if (ready < 0 && errno != EINTR) return fail(last_os_error());
            continue;
        }
        if (sent == 0) break;  // the file is shorter than announced
        sent_total += static_cast<std::uint64_t>(sent);
    }
    return sent_total;
}

}  // namespace vesk
