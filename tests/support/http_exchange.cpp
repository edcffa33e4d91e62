/*
 * Builds raw HTTP/1.1 requests, sends them over a loopback connection and splits the bytes that
 * come back into status, headers and body. A call goes from the request text through one fresh
 * connection to the parser, which also serves callers that already hold the raw bytes. Reading
 * ends when the node closes or the timeout runs out, and no connection is kept between calls. The
 * received bytes stay in the answer beside the parsed fields.
 */
#include "support/http_exchange.hpp"

#include <charconv>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::testing {

// The lookup is exact: parse() files "Content-Type" under "content-type", so asking with capitals
// gives nullopt.
std::optional<std::string> HttpAnswer::header(const std::string& lower_case_name) const {
    auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

namespace {

// The data of a body in the chunked transfer coding, as far as it is whole; the last chunk sets
// `complete`.
std::string dechunk(std::string_view coded, bool& complete) {
    std::string data;
    complete = false;
    while (true) {
        const std::size_t line_end = coded.find("\r\n");
        if (line_end == std::string_view::npos) return data;
        std::size_t size = 0;
        // Parsing stops at the first character that is not a hex digit, so "1a;x=1" gives 26 and
        // the extension is ignored. A size line that does not begin with a hex digit ends decoding
        // with the data so far.
        const auto parsed = std::from_chars(coded.data(), coded.data() + line_end, size, 16);
        if (parsed.ec != std::errc() || parsed.ptr == coded.data()) return data;
        coded.remove_prefix(line_end + 2);
        if (size == 0) {
            // Exactly the closing blank line must follow the zero chunk; trailer fields or further
            // bytes leave `complete` false, though the data is still returned.
            complete = coded == "\r\n";
            return data;
        }
        // A chunk counts only with its closing CRLF: for size 5, "hello\r\n" needs seven bytes,
        // and a cut "hel" adds nothing.
        if (coded.size() < size + 2 || coded.substr(size, 2) != "\r\n") return data;
        data.append(coded.substr(0, size));
        coded.remove_prefix(size + 2);
    }
}

// Without the blank line that ends the head, every field but `raw` keeps its default, so a cut
// head reads as status 0.
void parse(HttpAnswer& answer) {
    const std::size_t head_end = answer.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    const std::string head = answer.raw.substr(0, head_end);
    answer.body = answer.raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    const std::size_t first_space = status_line.find(' ');
    const std::size_t second_space = status_line.find(' ', first_space + 1);
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so three characters from 9 give 404.
    // Without a second space the computed length is huge and substr cuts it at the end of the
    // line.
    answer.status = std::stoi(status_line.substr(first_space + 1, second_space - first_space - 1));
    answer.reason = second_space == std::string::npos ? "" : status_line.substr(second_space + 1);
    // On entry `line_end` marks the end of the status line, so a head without headers skips the
    // loop. It moves on before the colon check, which lets `continue` pass over a malformed line.
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        answer.header_list.emplace_back(name, value);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header replaces the earlier value here, while `header_list` keeps both, in
        // order and with their original spelling.
        answer.headers[name] = value;
    }
    if (answer.header("transfer-encoding") == "chunked")
        answer.body = dechunk(answer.body, answer.body_complete);
}

}  // namespace

HttpAnswer parse_answer(std::string raw) {
    HttpAnswer answer;
    answer.raw = std::move(raw);
    parse(answer);
    return answer;
}

HttpAnswer exchange(std::uint16_t port, const std::string& raw_request,
                    std::chrono::milliseconds timeout) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot connect to the node on port " + std::to_string(port));
    }
    for (std::size_t sent = 0; sent < raw_request.size();) {
        // MSG_NOSIGNAL makes a closed peer an error return; otherwise SIGPIPE would by default end
        // the test process.
        const ssize_t put =
            send(fd, raw_request.data() + sent, raw_request.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;  // the node may answer and close before reading everything
        sent += static_cast<std::size_t>(put);
    }
    HttpAnswer answer;
    // The timeout covers reading only; connecting and sending are already over.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        // Waiting in slices of 50 ms brings the deadline check round even when no bytes arrive.
        if (poll(&waiting, 1, 50) <= 0) continue;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.raw.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    parse(answer);
    return answer;
}

std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::optional<std::string>& body) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A present but empty body still sends "Content-Length: 0"; nullopt sends no such header.
    if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n";
    if (body) request += *body;
    return request;
}

HttpAnswer call(std::uint16_t port, const std::string& method, const std::string& target,
                const std::optional<std::string>& ticket,
                std::vector<std::pair<std::string, std::string>> headers,
                const std::optional<std::string>& body) {
    if (ticket) headers.emplace_back("Authorization", "Bearer " + *ticket);
    // Qualified: with a port variable, argument-dependent lookup would pick std::exchange.
    return vesk::testing::exchange(port, build_request(method, target, headers, body));
}

}  // namespace vesk::testing
