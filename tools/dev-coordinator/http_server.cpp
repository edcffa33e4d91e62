#include "http_server.hpp"

#include <chrono>
#include <iostream>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace dev_coordinator {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

IncomingRequest incoming(const http::request<http::string_body>& request) {
    IncomingRequest converted;
    converted.method = std::string(request.method_string());
    converted.target = std::string(request.target());
    for (const auto& field : request) {
        std::string name(field.name_string());
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        converted.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    converted.body = request.body();
    return converted;
}

Reply handle_safely(CoordinatorState& state, const IncomingRequest& request) {
    try {
        return state.handle(request);
    } catch (const std::exception& error) {
        // A control request of the wrong shape, e.g. a status that is not a number.
        return {400, Json{{"error", error.what()}}.dump(), {{"content-type", "application/json"}}};
    }
}

// Answers `reply`; false when the connection must end.
bool answer(tcp::socket& socket, const Reply& reply, unsigned version, bool keep_alive) {
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    if (reply.drop) return false;
    http::response<http::string_body> response;
    response.version(version);
    response.result(reply.status);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = reply.body;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    beast::error_code error;
    http::write(socket, response, error);
    return !error && keep_alive;
}

void serve_websocket(tcp::socket socket, const http::request<http::string_body>& request,
                     CoordinatorState& state, const std::shared_ptr<LiveChannel>& channel) {
    websocket::stream<tcp::socket> stream(std::move(socket));
    beast::error_code error;
    stream.accept(request, error);
    while (!error) {
        LiveCommand command = channel->next();
        if (command.kind == LiveCommand::Kind::Drop) {
            stream.next_layer().close(error);
            break;
        }
        if (command.kind == LiveCommand::Kind::Close) {
            stream.close(websocket::close_code::normal, error);
            break;
        }
        stream.binary(command.kind == LiveCommand::Kind::Binary);
        stream.write(boost::asio::buffer(command.payload), error);
    }
    state.live_channel_closed(channel);
}

void serve_connection(tcp::socket socket, CoordinatorState& state) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        beast::error_code error;
        http::read(socket, buffer, parser, error);
        if (error) break;
        http::request<http::string_body> request = parser.release();
        const IncomingRequest converted = incoming(request);
        if (websocket::is_upgrade(request)) {
            UpgradeDecision decision = state.upgrade(converted);
            if (decision.channel) {
                serve_websocket(std::move(socket), request, state, decision.channel);
                return;
            }
            answer(socket, *decision.refusal, request.version(), false);
            break;
        }
        if (!answer(socket, handle_safely(state, converted), request.version(),
                    request.keep_alive()))
            break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

void serve(tcp::acceptor& acceptor, CoordinatorState& state) {
    for (;;) {
        beast::error_code error;
        tcp::socket socket(acceptor.get_executor());
        acceptor.accept(socket, error);
        if (error) {
            std::cerr << "dev-coordinator: accept failed: " << error.message() << '\n';
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::thread(serve_connection, std::move(socket), std::ref(state)).detach();
    }
}

}  // namespace dev_coordinator
