// Feeds arbitrary bytes to the request reader through a real socket pair, as a client would send
// them, then reads the body and answers the way handlers do.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/socket.h>

#include "server/http_request.hpp"
#include "server/http_response.hpp"
#include "server/percent_decoding.hpp"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void exercise(vesk::Request& request) {
    check(!request.path.empty() && request.path.front() == '/');
    check(request.path.find("..") == std::string::npos);
    check(request.path.find('?') == std::string::npos);
    for (const auto& [name, value] : request.headers)
        for (char c : name) check(c < 'A' || c > 'Z');
    for (char c : request.method) check(c < 'a' || c > 'z');
    (void)vesk::percent_decode(request.path);

    if (request.content_length <= 4096) {
        auto body = vesk::read_json_body(request, 4096);
        if (body) check(body->size() == request.content_length);
    } else {
        char piece[1000];
        while (true) {
            auto read = request.body.read(piece, sizeof piece);
            if (!read || *read == 0) break;
        }
    }
    (void)vesk::respond_error(request.response, 404, "Not found.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input must fit in the socket buffer, since the same thread writes and reads.
    if (size > 65536) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
    vesk::UniqueFd client(pair[0]);
    vesk::UniqueFd server(pair[1]);
    const int buffer = 4 * 65536;
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const ssize_t sent = ::send(client.get(), input.data(), input.size(), MSG_NOSIGNAL);
        if (sent <= 0) __builtin_trap();
        input.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(client.get(), SHUT_WR);

    auto request = vesk::read_request(std::move(server), std::chrono::milliseconds(1000));
    if (request && *request) exercise(**request);
    return 0;
}
