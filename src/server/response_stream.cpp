#include "server/response_stream.hpp"

#include <algorithm>
#include <cerrno>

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
        const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
                                                std::uint64_t length) {
    if (headers_only_) return 0;
    off_t position = static_cast<off_t>(offset);
    std::uint64_t sent_total = 0;
    while (sent_total < length) {
        const std::size_t step = std::min(length - sent_total, kSendfileStep);
        const ssize_t sent = ::sendfile(socket_.get(), file, &position, step);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (sent == 0) break;  // the file is shorter than announced
        sent_total += static_cast<std::uint64_t>(sent);
    }
    return sent_total;
}

}  // namespace vesk
