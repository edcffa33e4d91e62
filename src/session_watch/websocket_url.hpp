#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

// A "ws" or "wss" URL taken apart for connecting. Error messages never repeat the URL itself:
// a live-ticket URL is a credential.
struct WebSocketUrl {
    bool secure = false;
    std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t port = 0;
    std::string target = "/";  // path and query, without the fragment

    // "host:port" as written in messages and, without a default port, in the Host header.
    std::string authority() const;
    std::string host_header() const;
};

Result<WebSocketUrl> parse_websocket_url(std::string_view text);

// Where a redirect during the opening handshake leads: an absolute "ws" or "wss" URL ("http" and
// "https" stand for them), or a path on the same server. A redirect from "wss" to "ws" is
// refused: it would move the revocation channel to plain text.
Result<WebSocketUrl> follow_redirect(const WebSocketUrl& from, std::string_view location);

}  // namespace vesk
