#pragma once

// A blocking WebSocket client for "ws" and "wss" URLs. Servers are verified like every
// coordinator connection (the system's trusted authorities, or SSL_CERT_FILE / SSL_CERT_DIR when
// set, with the server's name or address checked and sent for server name indication). Boost.Beast
// stays inside the source file.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

inline constexpr int kMaxHandshakeRedirects = 3;

struct WebSocketFrame {
    enum class Kind { Text, Binary, Close };
    Kind kind = Kind::Text;
    std::string payload;  // empty for a close
};

class WebSocketClient {
  public:
    WebSocketClient();
    // Drops the connection without a closing handshake.
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Opens the connection, following up to kMaxHandshakeRedirects redirects of the opening
    // handshake. Connecting with the TLS handshake, and the WebSocket handshake, each fail after
    // `opening_limit`; the socket keeps TCP keep-alive on so that a link that died silently is
    // noticed by a later read within minutes.
    Status connect(std::string_view url, std::chrono::milliseconds opening_limit);
    // Blocks without a time limit until the next text, binary or close frame. Pings are answered
    // while waiting. A broken connection or a protocol error fails with its description.
    Result<WebSocketFrame> read();
    // Makes a blocked or later `connect` or `read` fail at once. Safe from any thread while
    // another one uses the client.
    void interrupt();
    // Drops the connection without a closing handshake, at once. On the thread that uses the
    // client.
    void close();

  private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace vesk
