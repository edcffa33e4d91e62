/*
 * Checks how WebSocket URLs are split into their parts, and how a redirect location is resolved
 * against the URL it came from. Parsed URLs are the starting points for `follow_redirect`, which
 * must accept paths as well as ws, wss, http and https locations, yet refuse a step from TLS to
 * plain text. Failures come back as error values, and their texts are part of what is tested.
 */
#include "session_watch/websocket_url.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// `host` is the bare name or address, without the brackets of an IPv6 literal; `host_header` keeps
// them.
struct UrlCase {
    const char* text;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
};

TEST(WebSocketUrl, TakesApartEveryForm) {
    // A missing port becomes 443 for wss and 80 for ws, and the header leaves out a port that
    // equals the default, even one written in the URL. The fragment is dropped, and a missing path
    // becomes `/`, so `?t=1` gives `/?t=1`.
    const UrlCase cases[] = {
        {"ws://127.0.0.1:8080/api/live/abc", false, "127.0.0.1", 8080, "/api/live/abc",
         "127.0.0.1:8080"},
        {"wss://coord.example/live?t=1#frag", true, "coord.example", 443, "/live?t=1",
         "coord.example"},
        {"WSS://coord.example:443", true, "coord.example", 443, "/", "coord.example"},
        {"ws://coord.example?t=1", false, "coord.example", 80, "/?t=1", "coord.example"},
        {"ws://[::1]:9000/x", false, "::1", 9000, "/x", "[::1]:9000"},
        {"wss://[::1]/x", true, "::1", 443, "/x", "[::1]"},
    };
    for (const UrlCase& c : cases) {
        auto url = parse_websocket_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error();
        EXPECT_EQ(url->secure, c.secure) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->target, c.target) << c.text;
        EXPECT_EQ(url->host_header(), c.host_header) << c.text;
    }
}

TEST(WebSocketUrl, RefusesWithoutRepeatingTheUrl) {
    // Ports run from 1 to 65535, so 0 and 65536 are the nearest values outside.
    const char* refused[] = {"http://host/x", "ws:/host",
                             "ws://",         "ws://:80/x",
                             "ws://host:0/x", "ws://host:65536/x",
                             "ws://host:x/y", "ws://[::1/x",
                             "ws://[::1]x/y", "ws://user:secret@host/x"};
    for (const char* text : refused) {
        auto url = parse_websocket_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_TRUE(url.error().starts_with("invalid WebSocket URL: ")) << url.error();
        // The last text carries a password, which must not turn up in an error that may be shown
        // or logged.
        EXPECT_EQ(url.error().find("secret"), std::string::npos) << url.error();
    }
}

TEST(WebSocketUrl, RedirectsKeepTheServerForPathsAndNeverLeaveTls) {
    const WebSocketUrl plain = *parse_websocket_url("ws://a.example:81/first");
    const WebSocketUrl secure = *parse_websocket_url("wss://a.example:444/first");

    // A location that is only a path keeps scheme, host and port, here 444, and loses its
    // fragment.
    auto same_server = follow_redirect(secure, "/second?hop=1#f");
    ASSERT_TRUE(same_server) << same_server.error();
    EXPECT_TRUE(same_server->secure);
    EXPECT_EQ(same_server->authority(), "a.example:444");
    EXPECT_EQ(same_server->target, "/second?hop=1");

    auto elsewhere = follow_redirect(plain, "wss://b.example/third");
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_TRUE(elsewhere->secure);
    // `authority()` spells out the port even when it is the default, unlike `host_header()`.
    EXPECT_EQ(elsewhere->authority(), "b.example:443");

    auto plain_to_plain = follow_redirect(plain, "ws://b.example/third");
    EXPECT_TRUE(plain_to_plain) << plain_to_plain.error();

    // Refused even though the host is the same: the change of scheme alone decides.
    auto downgrade = follow_redirect(secure, "ws://a.example:81/first");
    ASSERT_FALSE(downgrade);
    EXPECT_EQ(downgrade.error(),
              "refused a redirect from wss to ws during the WebSocket handshake");

    EXPECT_FALSE(follow_redirect(plain, ""));
    EXPECT_FALSE(follow_redirect(plain, "//b.example/x"))
        << "a scheme-relative location is not a path";
    EXPECT_FALSE(follow_redirect(plain, "ftp://b.example/x"));
}

TEST(WebSocketUrl, HttpLocationsNameTheWebSocketOnTheSameFooting) {
    const WebSocketUrl plain = *parse_websocket_url("ws://a.example/first");
    const WebSocketUrl secure = *parse_websocket_url("wss://a.example/first");
    struct Case {
        // A reference, so `plain` and `secure` have to outlive the cases, which they do as locals
        // of the test.
        const WebSocketUrl& from;
        std::string_view location;
        bool secure;
        std::string_view authority;
    };
    for (const Case& c : {Case{plain, "http://b.example/x", false, "b.example:80"},
                          Case{plain, "HTTP://b.example:8080/x", false, "b.example:8080"},
                          Case{plain, "https://b.example/x", true, "b.example:443"},
                          Case{secure, "https://[::1]:9443/x?t=1", true, "[::1]:9443"},
                          Case{secure, "Https://b.example/x", true, "b.example:443"}}) {
        auto next = follow_redirect(c.from, c.location);
        ASSERT_TRUE(next) << c.location << ": " << next.error();
        EXPECT_EQ(next->secure, c.secure) << c.location;
        EXPECT_EQ(next->authority(), c.authority) << c.location;
        // Only the start is compared, because one of the locations also has a query.
        EXPECT_TRUE(next->target.starts_with("/x")) << c.location;
    }
    // http counts as ws here, so leaving wss through it fails with the same message as a ws
    // location.
    auto downgrade = follow_redirect(secure, "http://a.example/first");
    ASSERT_FALSE(downgrade);
    EXPECT_EQ(downgrade.error(),
              "refused a redirect from wss to ws during the WebSocket handshake");
}

}  // namespace
}  // namespace vesk
