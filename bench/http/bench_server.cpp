// A node-less HTTP server for measuring the connection server alone: every request gets the
// health answer. Usage: bench_server PORT (listens on 127.0.0.1 until killed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "server/http_response.hpp"
#include "server/listener.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_server PORT\n");
        return 2;
    }
    vesk::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets a restarted server bind the port while connections of the previous run linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    // `listen` runs only if `bind` succeeded, and a failure of either ends the program with 1
    // before any serving starts.
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 128) != 0) {
        std::perror("bind");
        return 1;
    }
    std::vector<vesk::UniqueFd> listeners;
    // Ownership of the descriptor moves into the vector here and on to `serve` below, so `socket`
    // must not be used after this line.
    listeners.push_back(std::move(socket));
    // Built once and captured by reference in the handler, so it has to outlive the serving; as a
    // local of `main` declared before the context, it does.
    const vesk::json::Json answer{{"protocol", "tus/1.0.0"}, {"status", "ok"}};
    vesk::ServerContext context{std::make_shared<vesk::StopSignal>(),
                                std::make_shared<std::atomic<std::size_t>>(0),
                                [&answer](vesk::Request& request) {
                                    return vesk::respond_json(request.response, 200, answer);
                                }};
    const vesk::Status status = vesk::serve(std::move(listeners), std::move(context));
    if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
    return status ? 0 : 1;
}
