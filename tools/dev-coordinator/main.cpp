// dev-coordinator: a development coordinator on loopback for tests and local trials.
// Usage: dev-coordinator [--port N] [--account name:password]... [--tls-cert F --tls-key F]

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "coordinator_state.hpp"
#include "http_server.hpp"
#include "platform/numbers.hpp"

namespace {

using boost::asio::ip::tcp;

constexpr std::string_view kUsage =
    "Usage: dev-coordinator [--port N] [--account name:password]... [--tls-cert F --tls-key F]\n"
    "  --port N                 port on 127.0.0.1 to listen on; 0 (the default) picks a free one\n"
    "  --account name:password  an account that can sign in; may be repeated\n"
    "  --tls-cert F, --tls-key F  also serve HTTPS and wss on a free port, with this certificate\n"
    "                           chain and private key (PEM files)\n";

// Exits with 2 for a bad command line, while listen and certificate failures give 1. Because it
// never returns, callers can use a checked value right after the check.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "dev-coordinator: " << message << '\n' << kUsage;
    std::exit(2);
}

// Exits with a message when the port cannot be taken.
void listen_on(tcp::acceptor& acceptor, std::uint16_t port) {
    try {
        const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        // Has to come between open and bind: the option needs an open socket and affects only a
        // later bind. On POSIX systems it lets a restart take a fixed port while old connections
        // linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const std::exception& error) {
        std::cerr << "dev-coordinator: cannot listen on 127.0.0.1:" << port << ": " << error.what()
                  << '\n';
        std::exit(1);
    }
}

// Reads the port back from the bound socket, so a requested port 0 shows up as the one the system
// picked. Call it only after listen_on, since local_endpoint() throws on a closed acceptor.
std::string origin_of(const char* scheme, const tcp::acceptor& acceptor) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string tls_cert;
    std::string tls_key;
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Every option past this point takes a value, so --help is handled above. An unknown
        // option in last place is therefore reported as missing its value.
        if (i + 1 >= argc) usage_error("missing value after " + std::string(argument));
        const std::string value = argv[++i];
        if (argument == "--port") {
            auto parsed = vesk::parse_unsigned<std::uint16_t>(value);
            if (!parsed) usage_error("invalid port: " + parsed.error());
            port = *parsed;
        } else if (argument == "--account") {
            // Splits at the first colon, so "ann:a:b" gives name "ann" and password "a:b". "ann:"
            // passes with an empty password, while ":x" and "ann" are rejected.
            const auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0)
                usage_error("an account is name:password");
            accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else if (argument == "--tls-cert") {
            tls_cert = value;
        } else if (argument == "--tls-key") {
            tls_key = value;
        } else {
            usage_error("unknown option " + std::string(argument));
        }
    }

    // True when exactly one of the two is set; an empty value counts as not given.
    if (tls_cert.empty() != tls_key.empty()) usage_error("--tls-cert and --tls-key go together");

    boost::asio::io_context context;
    tcp::acceptor acceptor(context);
    listen_on(acceptor, port);
    tcp::acceptor tls_acceptor(context);
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    std::optional<std::string> secure_origin;
    if (!tls_cert.empty()) {
        try {
            tls.use_certificate_chain_file(tls_cert);
            tls.use_private_key_file(tls_key, boost::asio::ssl::context::pem);
        } catch (const std::exception& error) {
            std::cerr << "dev-coordinator: cannot load the TLS certificate: " << error.what()
                      << '\n';
            return 1;
        }
        // --port applies to the plain listener only; port 0 here lets the system choose.
        listen_on(tls_acceptor, 0);
        secure_origin = origin_of("https", tls_acceptor);
    }

    const std::string origin = origin_of("http", acceptor);
    dev_coordinator::CoordinatorState state(origin, secure_origin);
    for (const auto& [name, password] : accounts) state.add_account(name, password);
    // The socket is already listening, so a program that reads this line can connect at once.
    // std::endl flushes, which matters when stdout is a pipe.
    std::cout << "dev-coordinator listening on " << origin << std::endl;
    if (secure_origin) {
        std::cout << "dev-coordinator listening on " << *secure_origin << std::endl;
        // The detached thread uses main's locals by reference and pointer. They outlive it because
        // the serve call below never returns, so main's frame stays alive until the process ends.
        std::thread(dev_coordinator::serve, std::ref(tls_acceptor), std::ref(state), &tls).detach();
    }
    dev_coordinator::serve(acceptor, state, nullptr);
}
