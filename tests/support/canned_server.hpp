/*
 * Binds a loopback port, then runs a thread that accepts a connection, reads one request, stores
 * its text and writes the canned bytes or hangs up. The test thread and the server thread share
 * the stored requests and the stop flag under one mutex, and a condition variable lets destruction
 * cut a delay short. A request is stored before its delay and answer, so a test whose client has
 * been answered will find it in requests().
 */
#pragma once

// A tiny HTTP server on 127.0.0.1 for client tests: it answers every request with the same bytes
// (or after a delay, or not at all) and keeps what it received. It serves one connection at a
// time, which is all these tests need.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::testing {

struct CannedAnswer {
    std::string bytes;  // the whole HTTP answer as written on the wire
    // Counted from the end of reading the request, not from the connection.
    std::chrono::milliseconds delay{0};
    // The request is still recorded and the delay still runs before the connection ends.
    bool close_without_answer = false;
};

// Content-Length is the body's size in bytes: status 200 with body {} gives "HTTP/1.1 200 Canned"
// and a length of 2.
inline std::string http_answer(int status, std::string_view body,
                               std::string_view content_type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) +
           " Canned\r\nContent-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

class CannedServer {
  public:
    explicit CannedServer(CannedAnswer answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for a free one; getsockname then reads back which it
        // chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("canned server cannot listen");
        port_ = ntohs(address.sin_port);
        // Started last, because run() uses the listening socket without a lock.
        thread_ = std::thread([this] { run(); });
    }
    explicit CannedServer(int status, std::string_view body)
        : CannedServer(CannedAnswer{http_answer(status, body)}) {}

    // The flag is set under the mutex so that a delay in serve() cannot miss the wake-up. The
    // listener is closed after the join because run() polls it until then.
    ~CannedServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        thread_.join();
        ::close(listener_);
    }

    // The scheme changes only the text; the socket speaks plain HTTP for https too.
    std::string origin(std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void run() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            pollfd ready{listener_, POLLIN, 0};
            // The 20 ms limit brings the loop back to the stop flag when no client connects.
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            serve(connection);
            ::close(connection);
        }
    }

    void serve(int connection) {
        std::string received;
        char buffer[4096];
        // npos means the head has not ended yet. With the blank line found at 60 and a
        // Content-Length of 5, the target becomes 60 + 4 + 5 = 69 bytes.
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || received.size() < wanted) {
            pollfd ready{connection, POLLIN, 0};
            // Half a second of silence ends the reading; what came so far is still recorded and
            // answered.
            if (::poll(&ready, 1, 500) <= 0) break;
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
            const auto head_end = received.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos)
                wanted = head_end + 4 + content_length(received.substr(0, head_end));
        }
        {
            std::unique_lock lock(mutex_);
            requests_.push_back(received);
            // Waiting releases the mutex, so requests() works during the delay. The result is true
            // only when the server is stopping, and then no answer is sent.
            if (stopped_.wait_for(lock, answer_.delay, [&] { return stopping_; })) return;
        }
        if (answer_.close_without_answer) return;
        ::send(connection, answer_.bytes.data(), answer_.bytes.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
    }

    static std::size_t content_length(const std::string& head) {
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        // 17 is the length of the searched text with its line break, which keeps a longer header
        // name ending in the same words from matching. stoul skips the space and stops at the
        // line's end.
        return std::stoul(lower.substr(at + 17));
    }

    CannedAnswer answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The body of a raw request text.
inline std::string request_body(const std::string& request) {
    const auto head_end = request.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : request.substr(head_end + 4);
}

// A loopback port on which nothing listens (bound, then released).
inline std::uint16_t unused_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

}  // namespace vesk::testing
