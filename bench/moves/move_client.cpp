// A minimal mover for benchmarks: fetches one file from the source node with GET and pushes it to
// the target node with PUT as it arrives, moving the bytes from socket to socket with splice, so
// the mover costs as little as the upload benchmark's client (which sends with sendfile) and the
// two rates compare the nodes, not the clients.
//
//   move_client SOURCE_PORT SOURCE_TARGET TARGET_PORT TARGET_TARGET
//               SOURCE_HEADER TARGET_HEADER [TARGET_HEADER]...
//
// Prints one JSON line: {"bytes":N,"seconds":S}; exits 1 with a message on error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "move_client: %s\n", message.c_str());
    std::exit(1);
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        die("cannot connect");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) die("send failed");
        sent += static_cast<std::size_t>(put);
    }
}

std::string request_head(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers) {
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& header : headers) head += header + "\r\n";
    return head + "\r\n";
}

struct Answer {
    int status = 0;
    std::string head;
    std::string body_start;  // bytes of the body that arrived with the head
};

Answer read_head(int fd) {
    std::string raw;
    char buffer[16384];
    while (raw.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) die("connection closed before an answer: " + raw);
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = raw.find("\r\n\r\n");
    Answer answer;
    answer.head = raw.substr(0, end);
    answer.body_start = raw.substr(end + 4);
    answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
    return answer;
}

std::string header_value(const std::string& head, const std::string& lower_name) {
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lowered.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return "";
    std::size_t start = at + 3 + lower_name.size();
    while (head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
}

// Moves `length` bytes from one socket to the other through a pipe, never through user space.
void splice_all(int from, int to, std::size_t length) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) die("pipe failed");
    ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20);
    while (length > 0) {
        const ssize_t in = ::splice(from, nullptr, pipe_ends[1], nullptr,
                                    std::min<std::size_t>(length, 1 << 20), SPLICE_F_MOVE);
        if (in <= 0) die("the source stopped sending");
        for (ssize_t left = in; left > 0;) {
            const ssize_t out = ::splice(pipe_ends[0], nullptr, to, nullptr,
                                         static_cast<std::size_t>(left), SPLICE_F_MOVE);
            if (out <= 0) die("the target stopped receiving");
            left -= out;
        }
        length -= static_cast<std::size_t>(in);
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7)
        die("usage: move_client SOURCE_PORT SOURCE_TARGET TARGET_PORT TARGET_TARGET "
            "SOURCE_HEADER TARGET_HEADER...");
    const auto started = std::chrono::steady_clock::now();
    const int source = connect_to(std::atoi(argv[1]));
    send_all(source, request_head("GET", argv[2], {argv[5]}));
    const Answer exported = read_head(source);
    if (exported.status != 200) die("export answered " + exported.head);
    const std::size_t size = std::strtoull(header_value(exported.head, "content-length").c_str(),
                                           nullptr, 10);

    std::vector<std::string> headers(argv + 6, argv + argc);
    headers.push_back("Content-Length: " + std::to_string(size));
    const int target = connect_to(std::atoi(argv[3]));
    send_all(target, request_head("PUT", argv[4], headers) + exported.body_start);
    splice_all(source, target, size - exported.body_start.size());
    const Answer pushed = read_head(target);
    if (pushed.status != 200) die("push answered " + pushed.head);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(source);
    ::close(target);
    std::printf("{\"bytes\":%zu,\"seconds\":%.6f}\n", size, seconds);
    return 0;
}
