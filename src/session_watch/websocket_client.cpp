/*
 * Opens plain or TLS WebSocket connections with Boost.Beast and reads whole messages from them,
 * presenting asynchronous operations as blocking calls. `connect` parses the URL and repeats
 * `open`, with a new stream for each attempt, until one succeeds, one fails or the redirects run
 * out; `read` then uses whichever stream is set. Both drive the one io_context on the caller's
 * thread through `await`. `interrupt` may come from another thread: it sets a flag and posts a
 * socket close into that context, so that the pending operation completes with an error.
 */
#include "session_watch/websocket_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <type_traits>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/text.hpp"
#include "session_watch/websocket_url.hpp"

namespace vesk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A silent peer is probed after two minutes and given up after four more unanswered probes.
constexpr int kKeepAliveIdleSeconds = 120;
constexpr int kKeepAliveIntervalSeconds = 30;
// A dead idle link is thus given up after about 120 + 4 * 30 = 240 seconds.
constexpr int kKeepAliveProbes = 4;

constexpr std::string_view kInterrupted = "the WebSocket client was stopped";

// Other 3xx codes, such as 300 or 304, are not followed and count as a refused handshake.
bool is_redirect(http::status status) {
    switch (status) {
        case http::status::moved_permanently:
        case http::status::found:
        case http::status::see_other:
        case http::status::temporary_redirect:
        case http::status::permanent_redirect:
            return true;
        default:
            return false;
    }
}

// Failures are ignored, because the connection works without probes; only a silent loss would then
// go unnoticed for longer.
void keep_alive(tcp::socket& socket) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
}

// The same trust as the HTTPS client: SSL_CERT_FILE and SSL_CERT_DIR replace the system store.
Result<std::unique_ptr<ssl::context>> make_tls_context() {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    const auto file = environment("SSL_CERT_FILE");
    const auto directory = environment("SSL_CERT_DIR");
    beast::error_code error;
    // Either variable alone turns the system store off. With both set, both are loaded, and an
    // error in the first skips the second.
    if (file) context->load_verify_file(*file, error);
    if (!error && directory) context->add_verify_path(*directory, error);
    if (!error && !file && !directory) context->set_default_verify_paths(error);
    if (error) return fail("cannot load the trusted certificate authorities: " + error.message());
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// Names are sent for server name indication and checked against the certificate; addresses,
// which server name indication cannot carry, are checked against its IP entries.
Status expect_server(SSL* ssl, const std::string& host) {
    beast::error_code not_an_address;
    // Only the parse result matters: `::1` gives no error and is checked as an address,
    // `localhost` gives one and is treated as a name.
    asio::ip::make_address(host, not_an_address);
    const bool ready = not_an_address
                           ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                 SSL_set1_host(ssl, host.c_str()) == 1
                           : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    if (!ready) return fail("cannot prepare the TLS check of " + host);
    return {};
}

}  // namespace

struct WebSocketClient::Connection {
    // Declared first so that it is destroyed last: the streams below run on it.
    asio::io_context io;
    std::unique_ptr<ssl::context> tls;
    // At most one of `plain` and `secure` is set, because `open` clears both before it makes one;
    // `read` relies on this.
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<SecureStream> secure;
    beast::flat_buffer buffer;
    // Written from another thread, hence atomic. It is never cleared, so an interrupted client
    // stays unusable.
    std::atomic<bool> interrupted{false};

    // Starts asynchronous work and runs the context on this thread until that work has completed.
    // Work is asynchronous only so that `interrupt` can reach it from another thread. The context
    // may still hold other work afterwards, such as a stream's timer that is not yet due.
    template <class Start>
    beast::error_code await(Start&& start) {
        // This value stands if the context runs out of work before the handler is called.
        beast::error_code outcome = asio::error::interrupted;
        bool done = false;
        // The trailing arguments are discarded, so one handler fits operations that also pass an
        // endpoint or a byte count.
        start([&outcome, &done](beast::error_code error, auto&&...) {
            outcome = error;
            done = true;
        });
        // A context that ran out of work counts as stopped, and `run_one` would return 0 at once
        // without this.
        io.restart();
        while (!done && io.run_one() > 0) {
        }
        return outcome;
    }

    // Runs only on the thread that uses the streams (inside `await`, or through `close`), so it
    // never races with their owner.
    void drop() {
        // Closing a socket makes its pending operation complete with an error. The stream objects
        // stay, since that operation still refers to them.
        beast::error_code ignored;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
        if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
    }

    // Destroys the streams, so it may run only while no operation is pending on them, never from
    // inside `await`.
    void reset() {
        plain.reset();
        secure.reset();
        buffer.clear();
    }

    // One attempt: the redirect location when the server redirects, nothing when open.
    Result<std::optional<std::string>> open(const WebSocketUrl& url,
                                            std::chrono::milliseconds limit) {
        reset();
        tcp::resolver resolver(io);
        beast::error_code error;
        const auto endpoints = resolver.resolve(url.host, std::to_string(url.port), error);
        if (error) return fail("cannot resolve " + url.host + ": " + error.message());
        if (!url.secure) {
            plain = std::make_unique<PlainStream>(io);
            return open_stream(*plain, url, endpoints, limit);
        }
        // The authorities are loaded at the first secure attempt and reused by later ones.
        if (!tls) {
            auto context = make_tls_context();
            if (!context) return fail(std::move(context.error()));
            tls = std::move(*context);
        }
        secure = std::make_unique<SecureStream>(io, *tls);
        return open_stream(*secure, url, endpoints, limit);
    }

    template <class Stream>
    Result<std::optional<std::string>> open_stream(Stream& stream, const WebSocketUrl& url,
                                                   const tcp::resolver::results_type& endpoints,
                                                   std::chrono::milliseconds limit) {
        beast::tcp_stream& transport = beast::get_lowest_layer(stream);
        // Connecting and the TLS handshake share one bound; the WebSocket handshake gets the same
        // through the stream's own timeout.
        transport.expires_after(limit);
        // An interrupt shows up here as the error of a closed socket, so the flag decides which
        // message is reported.
        if (auto error = await([&](auto done) { transport.async_connect(endpoints, done); }))
            return fail(interrupted
                            ? std::string(kInterrupted)
                            : "cannot connect to " + url.authority() + ": " + error.message());
        keep_alive(transport.socket());
        if constexpr (std::is_same_v<Stream, SecureStream>) {
            // Must come before the handshake, whose first message already carries the server name.
            if (auto ready = expect_server(stream.next_layer().native_handle(), url.host); !ready)
                return fail(std::move(ready.error()));
            if (auto error = await([&](auto done) {
                    stream.next_layer().async_handshake(ssl::stream_base::client, done);
                }))
                return fail(interrupted ? std::string(kInterrupted)
                                        : "TLS handshake with " + url.authority() +
                                              " failed: " + error.message());
        }
        // The deadline set for connecting would otherwise still fire during later reads; from here
        // the WebSocket stream keeps its own timeouts.
        transport.expires_never();
        // The suggested client settings have no idle limit, so a read may wait indefinitely on a
        // quiet connection.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = limit;
        stream.set_option(timeouts);
        websocket::response_type response;
        const auto error = await([&](auto done) {
            stream.async_handshake(response, url.host_header(), url.target, done);
        });
        // An interrupt that arrives just as the handshake succeeds is not reported here; the next
        // `read` finds the flag.
        if (!error) return std::nullopt;
        if (interrupted) return fail(std::string(kInterrupted));
        if (error != websocket::error::upgrade_declined)
            return fail("WebSocket handshake with " + url.authority() +
                        " failed: " + error.message());
        // A missing Location header gives an empty string, which `follow_redirect` turns into an
        // error.
        if (is_redirect(response.result()))
            return std::optional<std::string>(std::string(response[http::field::location]));
        return fail("the WebSocket handshake was refused with status " +
                    std::to_string(response.result_int()) + " " + std::string(response.reason()));
    }

    template <class Stream>
    Result<WebSocketFrame> read_from(Stream& stream) {
        // Reading appends to the buffer, so the previous message has to go first.
        buffer.clear();
        const auto error = await([&](auto done) { stream.async_read(buffer, done); });
        // Checked before the outcome, so a message that arrived together with the interrupt is
        // discarded.
        if (interrupted) return fail(std::string(kInterrupted));
        if (error == websocket::error::closed)
            return WebSocketFrame{WebSocketFrame::Kind::Close, {}};
        if (error) return fail(error.message());
        return WebSocketFrame{
            stream.got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary,
            beast::buffers_to_string(buffer.data())};
    }
};

WebSocketClient::WebSocketClient() : connection_(std::make_unique<Connection>()) {}
WebSocketClient::~WebSocketClient() = default;

Status WebSocketClient::connect(std::string_view text, std::chrono::milliseconds opening_limit) {
    auto url = parse_websocket_url(text);
    if (!url) return fail(std::move(url.error()));
    // With a limit of 3, attempts 0 to 3 may run; a redirect answered to the fourth attempt is an
    // error.
    for (int redirects = 0;; ++redirects) {
        if (connection_->interrupted) return fail(std::string(kInterrupted));
        auto opened = connection_->open(*url, opening_limit);
        if (!opened) {
            connection_->reset();
            return fail(std::move(opened.error()));
        }
        // An empty optional means the stream is open; otherwise it holds the location to try next.
        if (!*opened) return {};
        connection_->reset();
        if (redirects == kMaxHandshakeRedirects)
            return fail("the WebSocket handshake was redirected more than " +
                        std::to_string(kMaxHandshakeRedirects) + " times");
        // Resolved against the URL just tried, so a bare path stays on the server of the latest
        // hop, not the first.
        auto next = follow_redirect(*url, **opened);
        if (!next) return fail(std::move(next.error()));
        url = std::move(*next);
    }
}

Result<WebSocketFrame> WebSocketClient::read() {
    if (connection_->interrupted) return fail(std::string(kInterrupted));
    if (connection_->plain) return connection_->read_from(*connection_->plain);
    if (connection_->secure) return connection_->read_from(*connection_->secure);
    return fail("the WebSocket is not connected");
}

void WebSocketClient::close() {
    connection_->drop();
}

void WebSocketClient::interrupt() {
    // Set before the post, so that whoever sees the closed socket also sees the flag.
    connection_->interrupted = true;
    // Posted while no `await` runs, the close stays queued and the next one carries it out. The
    // raw pointer holds because the queue belongs to the same Connection.
    asio::post(connection_->io, [connection = connection_.get()] { connection->drop(); });
}

}  // namespace vesk
