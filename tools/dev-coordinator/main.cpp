// dev-coordinator: a development coordinator on loopback for tests and local trials.
// Usage: dev-coordinator [--port N] [--account name:password]...

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "coordinator_state.hpp"
#include "http_server.hpp"
#include "platform/numbers.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: dev-coordinator [--port N] [--account name:password]...\n"
    "  --port N                 port on 127.0.0.1 to listen on; 0 (the default) picks a free one\n"
    "  --account name:password  an account that can sign in; may be repeated\n";

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "dev-coordinator: " << message << '\n' << kUsage;
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    using boost::asio::ip::tcp;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) usage_error("missing value after " + std::string(argument));
        const std::string value = argv[++i];
        if (argument == "--port") {
            auto parsed = vesk::parse_unsigned<std::uint16_t>(value);
            if (!parsed) usage_error("invalid port: " + parsed.error());
            port = *parsed;
        } else if (argument == "--account") {
            const auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0)
                usage_error("an account is name:password");
            accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else {
            usage_error("unknown option " + std::string(argument));
        }
    }

    boost::asio::io_context context;
    tcp::acceptor acceptor(context);
    try {
        const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& error) {
        std::cerr << "dev-coordinator: cannot listen on 127.0.0.1:" << port << ": " << error.what()
                  << '\n';
        return 1;
    }
    const std::string origin =
        "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    dev_coordinator::CoordinatorState state(origin);
    for (const auto& [name, password] : accounts) state.add_account(name, password);
    std::cout << "dev-coordinator listening on " << origin << std::endl;
    dev_coordinator::serve(acceptor, state);
}
