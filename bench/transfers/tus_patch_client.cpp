// A minimal tus client for benchmarks: creates an upload for a file and sends it in PATCH requests
// of a fixed chunk size, each on its own connection, straight from the page cache with sendfile,
// so the client costs as little as possible and the same for every server.
//
//   tus_patch_client PORT COLLECTION_PATH FILE CHUNK_BYTES [HEADER]...
//
// Prints one JSON line: {"bytes":N,"seconds":S,"location":"..."}; exits 1 with a message on error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Exiting here lets the helpers skip error returns, and the system closes the open sockets.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "tus_patch_client: %s\n", message.c_str());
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
    // Sends small segments at once instead of holding them back until earlier data is
    // acknowledged, which would add waiting time to the short requests.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// `send` may accept only part of the bytes, so the loop goes on from where it stopped.
// MSG_NOSIGNAL turns a closed connection into an error that `die` can report, where SIGPIPE would
// end the program silently.
void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) die("send failed");
        sent += static_cast<std::size_t>(put);
    }
}

// `sendfile` advances the local `offset` itself and leaves the position of `file` alone, so one
// descriptor serves all chunks. A result of 0 means the file ended early, and stopping there
// avoids an endless loop.
void send_file_range(int socket, int file, off_t offset, std::size_t length) {
    while (length > 0) {
        const ssize_t put = ::sendfile(socket, file, &offset, length);
        if (put <= 0) die("sendfile failed");
        length -= static_cast<std::size_t>(put);
    }
}

struct Answer {
    int status = 0;
    std::string head;
};

// Reads the answer head (the servers answer these requests without a body worth reading).
Answer read_answer(int fd) {
    std::string raw;
    char buffer[4096];
    // The blank line may be split between two reads, so the search covers everything received so
    // far and not just the latest piece.
    while (raw.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) die("connection closed before an answer: " + raw);
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    Answer answer;
    answer.head = raw.substr(0, raw.find("\r\n\r\n"));
    // The status follows the first space: in "HTTP/1.1 204 No Content" that is index 8, so parsing
    // starts at 9 and stops after 204.
    answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
    return answer;
}

// `lower_name` must be given in lower case. The lowered copy serves only to find the header; the
// value is cut from the original, because the path in a location is case-sensitive. A missing
// header gives an empty string.
std::string header_value(const std::string& head, const std::string& lower_name) {
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a line, so a longer name with the same
    // ending does not match.
    const std::size_t at = lowered.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return "";
    // The 3 covers the line break and the colon: for `location`, with 8 letters, the value is
    // looked for 11 characters after `at`.
    std::size_t start = at + 3 + lower_name.size();
    while (head[start] == ' ') ++start;
    // The last header has no line break after it in `head`; `find` then gives npos, and the huge
    // length is cut off at the end of the string.
    return head.substr(start, head.find("\r\n", start) - start);
}

// Headers come without line endings. The server is asked to close after answering, which fits the
// one connection per request in `main`.
std::string request_head(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers) {
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& header : headers) head += header + "\r\n";
    return head + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) die("usage: tus_patch_client PORT COLLECTION_PATH FILE CHUNK_BYTES [HEADER]...");
    const int port = std::atoi(argv[1]);
    const std::string collection = argv[2];
    const int file = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    if (file < 0) die("cannot open the file");
    const std::size_t chunk = std::strtoull(argv[4], nullptr, 10);
    const std::vector<std::string> extra(argv + 5, argv + argc);
    struct stat info {};
    ::fstat(file, &info);
    const auto size = static_cast<std::size_t>(info.st_size);

    // The clock starts before the upload is created, so the rate includes the creation and all
    // connection setups.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> create_headers = extra;
    create_headers.push_back("Tus-Resumable: 1.0.0");
    create_headers.push_back("Upload-Length: " + std::to_string(size));
    create_headers.push_back("Content-Length: 0");
    int fd = connect_to(port);
    send_all(fd, request_head("POST", collection, create_headers));
    Answer created = read_answer(fd);
    ::close(fd);
    if (created.status != 201) die("creation answered " + created.head);
    std::string location = header_value(created.head, "location");
    if (location.starts_with("http://")) location = location.substr(location.find('/', 7));

    for (std::size_t offset = 0; offset < size; offset += chunk) {
        // The last chunk may be shorter: 10 bytes in chunks of 4 go out as 4, 4 and 2. An empty
        // file sends no PATCH at all.
        const std::size_t length = std::min(chunk, size - offset);
        std::vector<std::string> headers = extra;
        headers.push_back("Tus-Resumable: 1.0.0");
        headers.push_back("Content-Type: application/offset+octet-stream");
        headers.push_back("Upload-Offset: " + std::to_string(offset));
        headers.push_back("Content-Length: " + std::to_string(length));
        fd = connect_to(port);
        send_all(fd, request_head("PATCH", location, headers));
        send_file_range(fd, file, static_cast<off_t>(offset), length);
        Answer patched = read_answer(fd);
        ::close(fd);
        if (patched.status != 204)
            die("PATCH at " + std::to_string(offset) + " answered " + patched.head);
        // A 204 alone is not enough: the server must also confirm the new offset, so a chunk
        // stored in part, or an answer without the header, ends the run.
        if (header_value(patched.head, "upload-offset") != std::to_string(offset + length))
            die("unexpected offset after PATCH: " + patched.head);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("{\"bytes\":%zu,\"seconds\":%.6f,\"location\":\"%s\"}\n", size, seconds,
                location.c_str());
    return 0;
}
