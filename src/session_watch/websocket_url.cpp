/*
 * Splits WebSocket URLs into scheme, host, port and target, writes the host back for messages and
 * headers, and works out where a redirect leads. `follow_redirect` either keeps the current server
 * and swaps the target, or rewrites an HTTP location and sends it through `parse_websocket_url`,
 * so absolute locations meet the same checks as the first URL. IPv6 hosts are stored without
 * brackets, which are added again when the host is written out.
 */
#include "session_watch/websocket_url.hpp"

#include "platform/numbers.hpp"

namespace vesk {

namespace {

// `prefix` must be given in lower case: only the letters of `text` are folded, and only ASCII
// ones.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// `/a?b#c` becomes `/a?b`; without a `#` the search gives npos and the whole text is kept.
std::string without_fragment(std::string_view target) {
    return std::string(target.substr(0, target.find('#')));
}

// A colon is enough to tell, since neither a name nor an IPv4 address contains one.
bool is_bare_ipv6(std::string_view host) {
    return host.find(':') != std::string_view::npos;
}

// Load balancers and proxies commonly redirect an upgrade to an "http" or "https" location; it
// names the WebSocket on the same footing.
std::string as_websocket_location(std::string_view location) {
    if (starts_with_ignoring_case(location, "http://"))
        return "ws://" + std::string(location.substr(7));
    if (starts_with_ignoring_case(location, "https://"))
        return "wss://" + std::string(location.substr(8));
    return std::string(location);
}

}  // namespace

std::string WebSocketUrl::authority() const {
    return (is_bare_ipv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string WebSocketUrl::host_header() const {
    const bool default_port = port == (secure ? 443 : 80);
    if (!default_port) return authority();
    return is_bare_ipv6(host) ? "[" + host + "]" : host;
}

Result<WebSocketUrl> parse_websocket_url(std::string_view text) {
    WebSocketUrl url;
    if (starts_with_ignoring_case(text, "wss://")) {
        url.secure = true;
        text.remove_prefix(6);
    } else if (starts_with_ignoring_case(text, "ws://")) {
        text.remove_prefix(5);
    } else {
        return fail("invalid WebSocket URL: the scheme is not ws or wss");
    }
    // Cutting here first means that an `@` or a colon in the path or query is not taken for
    // credentials or a port.
    const std::size_t authority_end = text.find_first_of("/?#");
    std::string_view authority = text.substr(0, authority_end);
    const std::string_view rest =
        authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return fail("invalid WebSocket URL: credentials in the URL are not supported");

    std::string_view port_text;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return fail("invalid WebSocket URL: unterminated IPv6 address");
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(":"))
            return fail("invalid WebSocket URL: unexpected text after the IPv6 address");
        if (!after.empty()) port_text = after.substr(1);
    } else {
        // An IPv6 address needs its brackets: a bare `::1` is split at its first colon and fails
        // with an empty host.
        const std::size_t colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (url.host.empty()) return fail("invalid WebSocket URL: the host is missing");

    url.port = url.secure ? 443 : 80;
    if (!port_text.empty()) {
        auto port = parse_unsigned<std::uint16_t>(port_text);
        if (!port || *port == 0) return fail("invalid WebSocket URL: the port is invalid");
        url.port = *port;
    }
    std::string target = without_fragment(rest);
    // A request target must begin with a slash, so `?t=1` becomes `/?t=1`.
    if (target.empty() || target.starts_with("?")) target.insert(0, "/");
    url.target = std::move(target);
    return url;
}

Result<WebSocketUrl> follow_redirect(const WebSocketUrl& from, std::string_view location) {
    if (location.empty()) return fail("the WebSocket handshake was redirected without a location");
    WebSocketUrl next;
    // A location such as `//other/path` names another server without a scheme; it goes to the
    // parser, which refuses it.
    if (location.starts_with("/") && !location.starts_with("//")) {
        next = from;
        next.target = without_fragment(location);
    } else {
        auto parsed = parse_websocket_url(as_websocket_location(location));
        if (!parsed)
            return fail("the WebSocket handshake was redirected to an unusable location: " +
                        parsed.error());
        next = std::move(*parsed);
    }
    if (from.secure && !next.secure)
        return fail("refused a redirect from wss to ws during the WebSocket handshake");
    return next;
}

}  // namespace vesk
