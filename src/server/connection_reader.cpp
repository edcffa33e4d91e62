/*
 * Serves lines and raw bytes from one buffer over a socket. The unread bytes lie between begin_
 * and end_; read_line and read consume from the front and call fill once the two meet. When a
 * deadline is armed, fill starts it at the first bytes to arrive and from then on polls before it
 * receives. The state has no lock, so a reader belongs to one thread at a time.
 */
#include "server/connection_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

#include "platform/os_error.hpp"

namespace vesk {

namespace {

// Retries when a signal interrupts the call. A result of 0 is the end of the stream, not an error.
Result<std::size_t> receive(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, size, 0);
        if (received >= 0) return static_cast<std::size_t>(received);
        if (errno != EINTR) return fail(last_os_error());
    }
}

}  // namespace

void ConnectionReader::set_deadline_from_first_byte(std::chrono::milliseconds budget,
                                                    std::chrono::milliseconds per_read,
                                                    const Clock& clock) {
    // The end time stays empty until fill receives something, so idle waiting before a request
    // does not use up the budget.
    deadline_ = Deadline{budget, per_read, &clock, std::nullopt};
}

void ConnectionReader::lift_deadline() { deadline_.reset(); }

// Fails the way a receive time-out of the socket does, so that both limits end a request with
// the same log line.
Status ConnectionReader::wait_for_bytes_before_deadline() const {
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and
        // time out early. The end time must be set, which fill checks before calling.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline_->at - deadline_->clock->monotonic());
        if (left.count() <= 0) return fail(os_error_message(EAGAIN));
        const auto wait = std::min(left, deadline_->per_read);
        pollfd readable{.fd = socket_.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready > 0) return {};
        // Fails at once only if the full per-read wait ran out. With 300 ms left and 1000 ms per
        // read, poll waits 300 ms and the next turn finds the budget spent.
        if (ready == 0 && wait == deadline_->per_read) return fail(os_error_message(EAGAIN));
        if (ready < 0 && errno != EINTR) return fail(last_os_error());
    }
}

Status ConnectionReader::fill() {
    if (deadline_ && deadline_->at) {
        if (auto waited = wait_for_bytes_before_deadline(); !waited) return waited;
    }
    // Overwrites the buffer from its start, so it may be called only when no unread bytes remain.
    auto received = receive(socket_.get(), buffer_.data(), buffer_.size());
    if (!received) return fail(std::move(received.error()));
    begin_ = 0;
    end_ = *received;
    if (deadline_ && !deadline_->at && end_ > 0)
        deadline_->at = deadline_->clock->monotonic() + deadline_->budget;
    return {};
}

Result<std::size_t> ConnectionReader::read_line(std::string& line, std::size_t limit) {
    std::size_t appended = 0;
    while (appended < limit) {
        if (begin_ == end_) {
            if (auto filled = fill(); !filled) return fail(std::move(filled.error()));
            if (end_ == 0) break;
        }
        // The search stops at the limit too: with a limit of 10, 8 bytes appended and 5 buffered,
        // just 2 are examined and the other 3 stay for the next call.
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
    // Hands out what is buffered without waiting for more, so callers must expect fewer bytes than
    // they asked for.
    const std::size_t take = std::min(end_ - begin_, size);
    std::memcpy(buffer, buffer_.data() + begin_, take);
    begin_ += take;
    return take;
}

}  // namespace vesk
