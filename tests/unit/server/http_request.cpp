/*
 * Sends request bytes over a loopback connection and checks what read_request makes of them: the
 * parsed head, a failure with its exact message, or nothing when the peer closes first. exchange()
 * does the sending and reading, and parsed() and failure() wrap it for tests that expect one
 * outcome. The body is not part of what read_request hands back parsed, so the last tests take a
 * Request and pull its body through read, read_exact or the JSON helpers.
 */
#include "server/http_request.hpp"

#include <chrono>
#include <string>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/json_members.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// One request sent over a real loopback TCP connection and read by the server side.
struct Exchange {
    UniqueFd client;
    // Three outcomes: an error, a success without a request when the peer closed before sending
    // anything, or a request.
    Result<std::optional<Request>> result;
    std::chrono::milliseconds elapsed{};
};

// One thread plays both sides. The kernel completes the connect before accept4 takes it, and the
// whole text is sent before any of it is read, so it has to fit in the socket buffers.
Exchange exchange(std::string_view bytes, bool close_after_sending = true,
                  const RequestTiming& timing = {.receive_timeout = 5s}) {
    auto listening = test::listen_loopback();
    UniqueFd client = test::connect_loopback(listening.port);
    UniqueFd server(::accept4(listening.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(server);
    test::send_text(client, bytes);
    // Closing only the sending half gives the reader an end of stream; left open, an unfinished
    // head makes it wait for the timeout instead.
    if (close_after_sending) ::shutdown(client.get(), SHUT_WR);
    const auto start = std::chrono::steady_clock::now();
    auto result = read_request(std::move(server), timing);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return {std::move(client), std::move(result), elapsed};
}

Request parsed(std::string_view bytes) {
    auto outcome = exchange(bytes);
    EXPECT_TRUE(outcome.result.has_value()) << outcome.result.error();
    EXPECT_TRUE(outcome.result.has_value() && outcome.result->has_value());
    return std::move(**outcome.result);
}

std::string failure(std::string_view bytes) {
    auto outcome = exchange(bytes);
    EXPECT_FALSE(outcome.result.has_value()) << "request was accepted";
    return outcome.result ? std::string() : outcome.result.error();
}

std::string read_body(Request& request) {
    std::string body;
    char piece[3];  // small pieces cross the boundary between buffered and unbuffered bytes
    for (;;) {
        auto read = request.body.read(piece, sizeof piece);
        // EXPECT_TRUE records a failure but goes on, so the next line has to leave the loop
        // itself.
        EXPECT_TRUE(read.has_value());
        if (!read || *read == 0) return body;
        body.append(piece, *read);
    }
}

TEST(HttpRequest, ParsesRequestLineHeadersAndPath) {
    // Runs of blanks part the three fields, the method is uppercased, and blanks around a header
    // value are removed.
    Request request =
        parsed("get   /v1/files/abc?x=1   HTTP/1.0\r\nHost: node\r\nX-Mixed:  value  \r\n\r\n");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/files/abc");
    EXPECT_EQ(request.headers.size(), 2u);
    ASSERT_NE(request.header("x-mixed"), nullptr);
    EXPECT_EQ(*request.header("x-mixed"), "value");
    EXPECT_EQ(*request.header("host"), "node");
    EXPECT_EQ(request.content_length, 0u);
}

TEST(HttpRequest, LaterHeaderOfAnyCaseReplacesEarlierOne) {
    Request request = parsed(
        "GET / HTTP/1.1\r\nX-Ostrel-Kesta-Room: first\r\nx-ostrel-KESTA-room:\t second \r\n\r\n");
    EXPECT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(*request.header("x-ostrel-kesta-room"), "second");
}

TEST(HttpRequest, EndOfStreamEndsTheHeaders) {
    // Neither a blank line nor a line end follows B, so the half-closed connection is what
    // completes both that header and the head.
    Request request = parsed("DELETE /v1/storage HTTP/1.1\r\nA: 1\r\nB: 2");
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(*request.header("b"), "2");
}

TEST(HttpRequest, PeerClosingBeforeAnyByteIsNoRequest) {
    auto outcome = exchange("");
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_FALSE(outcome.result->has_value());
}

TEST(HttpRequest, MalformedRequestsFailWithTheirMessage) {
    struct Case {
        std::string bytes;
        std::string message;
    };
    // Two dots in a row are refused inside a segment too, so a..b fails as well as a parent
    // segment. A length needs digits after its one permitted plus sign, and 18446744073709551616
    // is one beyond 64 bits. A bad value in the chunk length header is reported with the
    // Content-Length message too.
    const Case cases[] = {
        {"GET / HTTP/1.1 extra\r\n\r\n", "Malformed request line."},
        {"GET / HTTP/2\r\n\r\n", "Malformed request line."},
        {"GET /\r\n\r\n", "Malformed request line."},
        {"\r\n", "Malformed request line."},
        {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "Malformed header."},
        {"GET / HTTP/1.1\r\n   \r\n\r\n", "Malformed header."},
        {"GET v1/files HTTP/1.1\r\n\r\n", "Malformed path."},
        {"GET ?a=1 HTTP/1.1\r\n\r\n", "Malformed path."},
        {"GET /v1/a..b HTTP/1.1\r\n\r\n", "Malformed path."},
        {"GET /v1/../etc HTTP/1.1\r\n\r\n", "Malformed path."},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "Content-Length is invalid."},
        {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", "Content-Length is invalid."},
        {"GET / HTTP/1.1\r\nContent-Length: +\r\n\r\n", "Content-Length is invalid."},
        {"GET / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", "Content-Length is invalid."},
        {"GET / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", "Content-Length is invalid."},
        {"GET / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         "Content-Length is invalid."},
        {"GET / HTTP/1.1\r\nX-Ostrel-Chunk-Length: ++1\r\n\r\n", "Content-Length is invalid."},
        {"GET /\xff HTTP/1.1\r\n\r\n", "stream did not contain valid UTF-8"},
        {"GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n", "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.bytes), c.message) << c.bytes;
}

// Request line plus headers padded so that the head, blank line included, has `total` bytes.
std::string head_of_size(std::size_t total) {
    // The first part has 23 bytes and the end 4, so total must be at least 27; below that the
    // unsigned subtraction would wrap.
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
}

TEST(HttpRequest, HeadOfExactlyTheLimitIsAcceptedAndOneByteMoreIsRefused) {
    const std::string exact = head_of_size(kMaxRequestHeadBytes);
    ASSERT_EQ(exact.size(), 32768u);
    EXPECT_EQ(parsed(exact).header("x-pad")->size(), 32768u - 27u);
    EXPECT_EQ(failure(head_of_size(kMaxRequestHeadBytes + 1)), "Request headers are too large.");
}

TEST(HttpRequest, OverLongLineFailsWithoutWaitingForItsEnd) {
    // The client keeps the connection open: the reader must stop at the limit, not at a newline.
    auto outcome = exchange("GET /" + std::string(40000, 'a'), false);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "Request headers are too large.");
    // Well below the 5 s receive timeout that exchange() sets by default, so a reader that waited
    // for more bytes would fail here.
    EXPECT_LT(outcome.elapsed, 2s);
}

TEST(HttpRequest, StalledClientTimesOut) {
    auto outcome = exchange("GET / HTTP/1.1\r\nHost: x\r\n", false, {.receive_timeout = 200ms});
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(outcome.elapsed, 150ms);
    EXPECT_LT(outcome.elapsed, 3s);
}

TEST(HttpRequest, HeadDeadlineIsJudgedOnTheGivenClock) {
    // Longer than the reader's buffer, so the head arrives in two reads; between them the clock
    // passes the deadline.
    const std::string head = head_of_size(2 * ConnectionReader::kBufferSize);
    const testing::SteppingClock clock(0, 2s);
    auto outcome = exchange(head, false, {.head_deadline = 1s, .clock = &clock});
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error(), "Resource temporarily unavailable (os error 11)");

    // The same head and deadline pass on the default clock, so the refusal above comes from the
    // clock given and not from the size of the head.
    EXPECT_TRUE(exchange(head, false, {.head_deadline = 1s}).result.has_value())
        << "on the system clock the head arrives in time";
}

TEST(HttpRequest, QueryIsSplitAndPercentDecoded) {
    Request request =
        parsed("GET /p?a=1&&b&a=2&c=%41&d=%4&e=%zz&f=a+b&%6B%65y=%c3%A9&g=x=y&=v HTTP/1.1\r\n\r\n");
    EXPECT_EQ(request.path, "/p");
    // A later a replaces the earlier one, empty pieces between ampersands are skipped, and only
    // the first equals sign splits. Broken escapes such as %4 and %zz stay as written, and a plus
    // is not turned into a blank. Each decoded byte becomes a character of its own: %c3%A9 gives
    // U+00C3 and U+00A9, which in UTF-8 are the four bytes c3 83 c2 a9.
    const TextMap expected{{"a", "2"},
                           {"b", ""},
                           {"c", "A"},
                           {"d", "%4"},
                           {"e", "%zz"},
                           {"f", "a+b"},
                           {"key", "\xc3\x83\xc2\xa9"},
                           {"g", "x=y"},
                           {"", "v"}};
    EXPECT_EQ(request.query, expected);
}

TEST(HttpRequest, TargetEndingInQuestionMarkHasEmptyQuery) {
    Request request = parsed("GET /v1/status? HTTP/1.1\r\n\r\n");
    EXPECT_EQ(request.path, "/v1/status");
    EXPECT_TRUE(request.query.empty());
}

TEST(HttpRequest, ContentLengthComesFromTheFirstPresentLengthHeader) {
    struct Case {
        std::string headers;
        std::uint64_t length;
    };
    // Precedence goes by header name, not by place in the request: with 7 in a chunk length header
    // sent first and 3 in Content-Length, the length is 3.
    const Case cases[] = {
        {"", 0},
        {"Content-Length: +5\r\n", 5},
        {"Content-Length: 18446744073709551615\r\n", 18446744073709551615u},
        {"X-Ostrel-Chunk-Length: 7\r\n", 7},
        {"X-Movaquintero-Chunk-Length: 9\r\n", 9},
        {"X-Ostrel-Chunk-Length: 7\r\nContent-Length: 3\r\n", 3},
        {"X-Movaquintero-Chunk-Length: 9\r\nX-Ostrel-Chunk-Length: 7\r\n", 7},
        // The later spelling is not even looked at when an earlier one is present.
        {"Content-Length: 2\r\nX-Ostrel-Chunk-Length: bad\r\n", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed("PATCH /files/x HTTP/1.1\r\n" + c.headers + "\r\n").content_length,
                  c.length)
            << c.headers;
}

TEST(HttpRequest, BytesReadAlongWithTheHeadBelongToTheBody) {
    // Head and body arrive in one segment, so the whole body is already in the head's buffer.
    Request request = parsed("POST /x HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello worldTRAILING");
    // The length of 11 ends the body after hello world, so the bytes that follow stay out of it
    // although they arrived too.
    EXPECT_EQ(read_body(request), "hello world");
    EXPECT_EQ(request.body.remaining(), 0u);
}

TEST(HttpRequest, LargeBodyStreamsBeyondTheBuffer) {
    std::string body;
    for (int i = 0; i < 50000; ++i) body.push_back(static_cast<char>('a' + i % 26));
    // A head of two buffers passes the 32768-byte limit in the deadline test, so a buffer is at
    // most 16384 bytes and 50000 cannot fit in one.
    Request request = parsed("POST /x HTTP/1.1\r\nContent-Length: 50000\r\n\r\n" + body);
    std::string received(50000, '\0');
    ASSERT_TRUE(request.body.read_exact(received.data(), received.size()).has_value());
    EXPECT_EQ(received, body);
}

TEST(HttpRequest, JsonBodyLengthMustBeWithinTheRouteMaximum) {
    const std::string prefix = "POST /v1/zuno/posts HTTP/1.1\r\nContent-Length: ";
    Request exact = parsed(prefix + "8\r\n\r\n{\"a\":17}");
    auto body = read_json_body(exact, 8);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, "{\"a\":17}");

    // The announced length must be from 1 to 8, so 0 and 9 are refused. The last request announces
    // 8 but ends after 4 bytes, so it passes that check and fails in reading.
    Request empty = parsed(prefix + "0\r\n\r\n");
    EXPECT_EQ(read_json_body(empty, 8).error(), "Request body is invalid.");
    Request above = parsed(prefix + "9\r\n\r\n{\"a\":170}");
    EXPECT_EQ(read_json_body(above, 8).error(), "Request body is invalid.");
    Request short_body = parsed(prefix + "8\r\n\r\n{\"a\"");
    EXPECT_EQ(read_json_body(short_body, 8).error(), "failed to fill whole buffer");
}

struct Sample {
    static constexpr std::string_view type_name = "Sample";
    std::uint8_t a = 0;
};

constexpr auto json_members(std::type_identity<Sample>) {
    return std::tuple{json::required_member("a", &Sample::a)};
}

TEST(HttpRequest, JsonRecordIsDecodedStrictly) {
    const std::string prefix = "POST /x HTTP/1.1\r\nContent-Length: ";
    Request good = parsed(prefix + "8\r\n\r\n{\"a\":17}");
    auto sample = read_json_record<Sample>(good, 100);
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(sample->a, 17);
    // The 13 bytes are within the maximum of 100, so it is the repeated member that causes the
    // refusal.
    Request duplicate = parsed(prefix + "13\r\n\r\n{\"a\":1,\"a\":2}");
    EXPECT_FALSE(read_json_record<Sample>(duplicate, 100).has_value());
}

}  // namespace
}  // namespace vesk
