#include "server/connection_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "platform/os_error.hpp"

namespace vesk {

namespace {

Result<std::size_t> receive(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, size, 0);
        if (received >= 0) return static_cast<std::size_t>(received);
        if (errno != EINTR) return fail(last_os_error());
    }
}

}  // namespace

Status ConnectionReader::fill() {
    auto received = receive(socket_.get(), buffer_.data(), buffer_.size());
    if (!received) return fail(std::move(received.error()));
    begin_ = 0;
    end_ = *received;
    return {};
}

Result<std::size_t> ConnectionReader::read_line(std::string& line, std::size_t limit) {
    std::size_t appended = 0;
    while (appended < limit) {
        if (begin_ == end_) {
            if (auto filled = fill(); !filled) return fail(std::move(filled.error()));
            if (end_ == 0) break;
        }
        const std::size_t available = std::min(end_ - begin_, limit - appended);
        const char* start = buffer_.data() + begin_;
        const void* newline = std::memchr(start, '\n', available);
        const std::size_t take =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                    : available;
        line.append(start, take);
        begin_ += take;
        appended += take;
        if (newline) break;
    }
    return appended;
}

Result<std::size_t> ConnectionReader::read(char* buffer, std::size_t size) {
    if (size == 0) return 0;
    if (begin_ == end_) {
        // A large read bypasses the buffer instead of copying through it.
        if (size >= buffer_.size()) return receive(socket_.get(), buffer, size);
        if (auto filled = fill(); !filled) return fail(std::move(filled.error()));
    }
    const std::size_t take = std::min(end_ - begin_, size);
    std::memcpy(buffer, buffer_.data() + begin_, take);
    begin_ += take;
    return take;
}

}  // namespace vesk
