/*
 * Drives resumable uploads against a running node, in two ways. TusClient builds tus requests and
 * sends them through the node's own call with the client's ticket and extra headers; upload chains
 * creation, the returned location and one PATCH. RawConnection works on a bare loopback socket
 * instead, for tests that must control how request bytes arrive or when sending ends.
 * patch_request links the two, giving a head that can be sent over such a socket. The path helpers
 * turn an upload's id into the places where the node keeps its data and record.
 */
#include "support/tus_client.hpp"

#include <cstdio>
#include <iterator>
#include <span>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/crypto.hpp"

namespace vesk::testing {

// One entry of an Upload-Metadata header: the key, a space, the value in base64. Encoding lets the
// value hold commas, spaces or any bytes without breaking the header.
std::string metadata_pair(const std::string& key, const std::string& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    return key + " " + base64_encode(std::span(bytes, value.size()));
}

// A linear congruential generator in wrapping 32-bit arithmetic, so equal seeds give equal bytes
// and a shorter result is a prefix of a longer one. With seed 0 the state starts at 1, becomes
// 1015568748, and its top byte gives 60, '<'.
std::string patterned_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods; the top byte varies best.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Appends without replacing: a name present in both lists is sent twice, the client's own first.
HeaderPairs TusClient::headers_with(HeaderPairs more) const {
    HeaderPairs headers = extra_;
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

HttpAnswer TusClient::create(const std::string& collection, std::uint64_t length,
                             const std::optional<std::string>& metadata) {
    HeaderPairs headers = {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", std::to_string(length)}};
    if (metadata) headers.emplace_back("Upload-Metadata", *metadata);
    return node_.call("POST", collection, ticket_, headers_with(headers));
}

std::string TusClient::create_location(const std::string& collection, std::uint64_t length,
                                       const std::optional<std::string>& metadata) {
    HttpAnswer created = create(collection, length, metadata);
    if (created.status != 201 || !created.header("location"))
        throw std::runtime_error("upload was not created: " + created.raw);
    return *created.header("location");
}

HttpAnswer TusClient::head(const std::string& location) {
    return node_.call("HEAD", location, ticket_, headers_with({{"Tus-Resumable", "1.0.0"}}));
}

HttpAnswer TusClient::patch(const std::string& location, std::uint64_t offset,
                            const std::string& bytes, HeaderPairs headers) {
    // The defaults apply only when the caller passes no headers at all; a caller passing even one
    // must supply the version and content type too. Upload-Offset is added either way.
    if (headers.empty())
        headers = {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}};
    headers.emplace_back("Upload-Offset", std::to_string(offset));
    return node_.call("PATCH", location, ticket_, headers_with(headers), bytes);
}

HttpAnswer TusClient::remove(const std::string& location) {
    return node_.call("DELETE", location, ticket_, headers_with({{"Tus-Resumable", "1.0.0"}}));
}

std::string TusClient::upload(const std::string& collection, const std::string& bytes,
                              const std::optional<std::string>& metadata) {
    const std::string location = create_location(collection, bytes.size(), metadata);
    // An upload of length zero has no bytes left to send once created, so no PATCH follows.
    if (!bytes.empty()) {
        HttpAnswer patched = patch(location, 0, bytes);
        if (patched.status != 204)
            throw std::runtime_error("chunk was not accepted: " + patched.raw);
    }
    return location;
}

// Only the head: `chunk_length` is announced but no body is attached, so the caller decides how
// much of it really follows. The ticket is written out here because this request does not pass
// through the node's call.
std::string TusClient::patch_request(const std::string& location, std::uint64_t offset,
                                     std::uint64_t chunk_length) const {
    HeaderPairs headers = headers_with({{"Authorization", "Bearer " + ticket_},
                                        {"Tus-Resumable", "1.0.0"},
                                        {"Content-Type", "application/offset+octet-stream"},
                                        {"Upload-Offset", std::to_string(offset)},
                                        {"Content-Length", std::to_string(chunk_length)}});
    return build_request("PATCH", location, headers);
}

std::string id_of(const std::string& location) {
    // Without a slash, rfind gives npos, which plus one wraps to 0, so the whole string comes
    // back.
    return location.substr(location.rfind('/') + 1);
}

std::filesystem::path data_file(RunningNode& node, const std::string& store,
                                const std::string& id) {
    return node.home().data_dir() / store / "files" / (id + ".data");
}

std::filesystem::path record_file(RunningNode& node, const std::string& store,
                                  const std::string& id) {
    return node.home().data_dir() / store / "records" / (id + ".json");
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        close(fd_);
        throw std::runtime_error("cannot connect to the node on port " + std::to_string(port));
    }
}

RawConnection::~RawConnection() {
    close(fd_);
}

bool RawConnection::send_all(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // the node has closed into a false result instead of a SIGPIPE that would end the test
        // process.
        const ssize_t put = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) return false;
        sent += static_cast<std::size_t>(put);
    }
    return true;
}

void RawConnection::stop_sending() {
    // Closes the sending half only; the answer can still be read.
    shutdown(fd_, SHUT_WR);
}

std::string RawConnection::read_head(std::chrono::milliseconds timeout) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!head.ends_with("\r\n\r\n") && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        char byte = 0;
        // One byte at a time, so that whatever follows the blank line stays in the socket for a
        // later read. On timeout or close the partial head is returned.
        if (recv(fd_, &byte, 1, 0) <= 0) break;
        head.push_back(byte);
    }
    return head;
}

HttpAnswer RawConnection::read_answer(std::chrono::milliseconds timeout) {
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // The end of the answer is the node closing the connection; if it stays open, reading
        // lasts until the deadline and what came is parsed.
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    return parse_answer(std::move(raw));
}

HttpAnswer exchange_then_stop_sending(std::uint16_t port, const std::string& head_and_body) {
    RawConnection connection(port);
    connection.send_all(head_and_body);
    connection.stop_sending();
    return connection.read_answer();
}

HttpAnswer exchange_in_pieces(std::uint16_t port, const std::vector<std::string>& pieces,
                              std::chrono::milliseconds pause) {
    RawConnection connection(port);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // A failed send stops the pieces but not the reading, since the node may have answered
        // before taking them all. Three pieces make two pauses, none after the last.
        if (!connection.send_all(pieces[i])) break;
        if (i + 1 < pieces.size()) std::this_thread::sleep_for(pause);
    }
    return connection.read_answer();
}

}  // namespace vesk::testing
