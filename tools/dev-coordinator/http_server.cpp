/*
 * Accepts connections and serves each on its own detached thread, with blocking reads and writes
 * for HTTP, over plain TCP or TLS. Each request is converted and handed to the shared
 * CoordinatorState, whose reply decides the delay, the answer or a dropped connection. An accepted
 * upgrade moves the stream into a WebSocket session, which runs asynchronously on the connection's
 * own I/O context but still on that one thread. Commands from other threads are posted to that
 * context, so the session's own fields need no lock.
 */
#include "http_server.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace dev_coordinator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// 64 MiB, in place of the parser's much smaller default. A larger body makes the read fail, which
// ends the connection without an answer.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

// The socket lives in the connection's own I/O context, which runs the WebSocket phase.
struct Connection {
    // Declared before the socket, which is built on it and has to be destroyed first.
    asio::io_context io;
    tcp::socket socket{io};
};

IncomingRequest incoming(const http::request<http::string_body>& request, bool secure) {
    IncomingRequest converted;
    converted.method = std::string(request.method_string());
    converted.target = std::string(request.target());
    for (const auto& field : request) {
        // Names are put in lower case because the state looks headers up by exact comparison.
        // Repeated headers stay separate entries.
        std::string name(field.name_string());
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        converted.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    converted.body = request.body();
    converted.secure = secure;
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
template <class Stream>
bool answer(Stream& stream, const Reply& reply, unsigned version, bool keep_alive) {
    // Blocks only this connection's thread. The wait also comes before a drop, so a reply with
    // both closes the connection late.
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    if (reply.drop) return false;
    http::response<http::string_body> response;
    response.version(version);
    response.result(reply.status);
    // set() replaces a field of the same name, so the last value given for a name is the one sent.
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = reply.body;
    response.keep_alive(keep_alive);
    // Works out the content length, so it has to follow the body.
    response.prepare_payload();
    beast::error_code error;
    http::write(stream, response, error);
    return !error && keep_alive;
}

// One open WebSocket: it reads all the time, so that a node closing or dropping the connection
// is noticed at once, and carries out the test's commands between reads.
template <class Stream>
class LiveSession {
  public:
    LiveSession(websocket::stream<Stream>& socket, asio::io_context& io, CoordinatorState& state,
                std::shared_ptr<LiveChannel> channel)
        : socket_(socket), io_(io), state_(state), channel_(std::move(channel)) {}

    // Returns once the socket is closed and no handler is pending. The callback is installed
    // before the first drain(), which picks up commands pushed before it was there, so none is
    // left waiting.
    void run() {
        socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) state_.pong_received();
        });
        // Whichever thread calls this, posting moves the work to the thread in io_.run(), where
        // the other handlers run.
        channel_->on_push([this] { asio::post(io_, [this] { drain(); }); });
        read();
        drain();
        io_.run();
        // The callback captures `this`, so it is removed before the session goes away.
        channel_->on_push(nullptr);
    }

  private:
    void read() {
        socket_.async_read(buffer_, [this](beast::error_code error, std::size_t) {
            if (error) return end();
            // Incoming messages are discarded; without this the buffer would keep growing. The
            // next read is also what lets Beast handle pings, pongs and close frames.
            buffer_.clear();
            read();
        });
    }

    // Both a failed read and a failed write can get here, so closing twice has to be harmless and
    // the error is ignored. Closing also makes a pending operation finish, which lets run()
    // return.
    void end() {
        ended_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).close(ignored);
    }

    void drain() {
        // Beast allows one write at a time. A command that arrives during a write stays in the
        // channel until the completion handler calls drain() again.
        if (writing_ || ended_) return;
        auto command = channel_->take();
        if (!command) return;
        // Kept in a member because the asynchronous write reads the payload after this function
        // has returned.
        current_ = std::move(*command);
        // The variadic tail accepts the byte count that async_write passes and that ping and close
        // do not.
        auto written = [this](beast::error_code error, auto&&...) {
            writing_ = false;
            if (error) return end();
            drain();
        };
        writing_ = true;
        switch (current_.kind) {
            case LiveCommand::Kind::Text:
            case LiveCommand::Kind::Binary:
                socket_.binary(current_.kind == LiveCommand::Kind::Binary);
                socket_.async_write(asio::buffer(current_.payload), written);
                break;
            case LiveCommand::Kind::Ping:
                // A control frame carries at most 125 bytes, so a payload of 200 is cut to 125.
                current_.payload.resize(std::min<std::size_t>(current_.payload.size(), 125));
                socket_.async_ping(
                    websocket::ping_data(current_.payload.data(), current_.payload.size()),
                    written);
                break;
            case LiveCommand::Kind::Close:
                socket_.async_close(websocket::close_code::normal, written);
                break;
            case LiveCommand::Kind::Drop:
                // Nothing asynchronous was started here, so no handler would reset the flag.
                writing_ = false;
                end();
                break;
        }
    }

    websocket::stream<Stream>& socket_;
    asio::io_context& io_;
    CoordinatorState& state_;
    std::shared_ptr<LiveChannel> channel_;
    beast::flat_buffer buffer_;
    LiveCommand current_;
    bool writing_ = false;
    bool ended_ = false;
};

template <class Stream>
void serve_websocket(Stream stream, asio::io_context& io,
                     const http::request<http::string_body>& request, CoordinatorState& state,
                     const std::shared_ptr<LiveChannel>& channel) {
    websocket::stream<Stream> socket(std::move(stream));
    beast::error_code error;
    socket.accept(request, error);
    if (!error) LiveSession<Stream>(socket, io, state, channel).run();
    // Runs after a failed handshake too, because upgrade() has already listed the channel as open.
    state.live_channel_closed(channel);
}

template <class Stream>
void serve_http(Stream& stream, asio::io_context& io, CoordinatorState& state, bool secure) {
    // Lives across requests because a read may take in the start of the next one. The parser is
    // made anew each time, as it serves a single message.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        beast::error_code error;
        http::read(stream, buffer, parser, error);
        if (error) break;
        http::request<http::string_body> request = parser.release();
        const IncomingRequest converted = incoming(request, secure);
        if (websocket::is_upgrade(request)) {
            UpgradeDecision decision = state.upgrade(converted);
            if (decision.channel) {
                // The stream is moved away here, so the function returns without the shutdown
                // below.
                serve_websocket(std::move(stream), io, request, state, decision.channel);
                return;
            }
            answer(stream, *decision.refusal, request.version(), false);
            break;
        }
        if (!answer(stream, handle_safely(state, converted), request.version(),
                    request.keep_alive()))
            break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
}

// Owns the connection until the thread ends: even after the socket has moved into the TLS stream,
// it still depends on `connection->io`.
void serve_connection(std::unique_ptr<Connection> connection, CoordinatorState& state,
                      ssl::context* tls) {
    if (tls == nullptr) return serve_http(connection->socket, connection->io, state, false);
    beast::ssl_stream<tcp::socket> stream(std::move(connection->socket), *tls);
    beast::error_code error;
    stream.handshake(ssl::stream_base::server, error);
    if (!error) serve_http(stream, connection->io, state, true);
}

}  // namespace

// Never returns. The detached threads keep using `state` and `tls`, so both must outlive them; a
// null `tls` means plain HTTP.
void serve(tcp::acceptor& acceptor, CoordinatorState& state, ssl::context* tls) {
    for (;;) {
        auto connection = std::make_unique<Connection>();
        beast::error_code error;
        acceptor.accept(connection->socket, error);
        if (error) {
            std::cerr << "dev-coordinator: accept failed: " << error.message() << '\n';
            // Keeps a lasting accept failure from turning into a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::thread(serve_connection, std::move(connection), std::ref(state), tls).detach();
    }
}

}  // namespace dev_coordinator
