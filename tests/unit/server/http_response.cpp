/*
 * Checks the exact bytes that answers put on the wire, from the status line to the last chunk of a
 * body. Most tests go through answered(), which runs a handler on the server end of a loopback
 * connection while a second thread collects what the client receives. An answer is a head, which
 * ends in the shared cross-origin lines, followed by JSON, a stretch of a file or a chunked body.
 * Comparing whole strings also fixes the order of the headers, so adding or moving one means
 * changing the expected text here.
 */
#include "server/http_response.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/chunked_body.hpp"
#include "server/cors.hpp"
#include "server/handlers/error_answers.hpp"
#include "support/loopback.hpp"

namespace vesk {
namespace {

// The closing part of a response head. It includes the blank line, so an expected body can be
// appended directly after it.
constexpr std::string_view kCrossOriginLines =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization,Content-Type,Tus-Resumable,Upload-Length,"
    "Upload-Offset,Upload-Metadata,X-Ostrel-Chunk-Length,X-Movaquintero-Chunk-Length,"
    "X-Ostrel-Public-Reservation,X-Movaquintero-Public-Reservation,X-Ostrel-Kesta-Space,"
    "X-Movaquintero-Kesta-Space,X-Ostrel-Kesta-Room,X-Movaquintero-Kesta-Room,"
    "X-Ostrel-Storage-Move,X-Ostrel-Storage-Metadata\r\n"
    "Access-Control-Expose-Headers: Location,Tus-Resumable,Tus-Version,Tus-Extension,Tus-Max-Size,"
    "Upload-Length,Upload-Offset,Upload-Metadata,Accept-Ranges,Content-Length,Content-Range,"
    "ETag\r\n"
    "Access-Control-Max-Age: 600\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Connection: close\r\n\r\n";

// Runs `answer` on the server end of a loopback connection and returns the bytes the client got.
// The client reads meanwhile, so that an answer larger than the socket buffers is not held up.
template <class Answer>
std::string answered(Answer answer, bool headers_only = false) {
    auto listening = test::listen_loopback();
    UniqueFd client = test::connect_loopback(listening.port);
    std::string bytes;
    // The reader thread writes bytes and this thread looks at it only after the join, so no lock
    // is needed.
    std::jthread reader([&] { bytes = test::read_until_closed(client); });
    {
        // The stream lives in a block of its own because its end closes the server socket. The
        // reader returns only when the connection is closed, so joining it inside the block would
        // wait forever.
        ResponseStream stream(
            UniqueFd(::accept4(listening.socket.get(), nullptr, nullptr, SOCK_CLOEXEC)),
            headers_only);
        const Status status = answer(stream);
        EXPECT_TRUE(status.has_value()) << status.error();
    }
    reader.join();
    return bytes;
}

TEST(HttpResponse, ReasonPhrases) {
    // Codes outside the table share one fixed phrase, as 405, 503 and 206 show. A caller that
    // wants another phrase passes it to write_response itself, as the file range test does with
    // "Partial Content".
    const std::pair<std::uint16_t, std::string_view> cases[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Ostrel Vesk Response"},
        {409, "Conflict"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {500, "Internal Server Error"},
        {503, "Ostrel Vesk Response"},
        {206, "Ostrel Vesk Response"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpResponse, PreflightIsWrittenByteForByte) {
    const std::string bytes =
        answered([](ResponseStream& stream) { return respond_preflight(stream); });
    EXPECT_EQ(bytes, std::string("HTTP/1.1 204 No Content\r\n"
                                 "Tus-Resumable: 1.0.0\r\n"
                                 "Tus-Version: 1.0.0\r\n"
                                 "Tus-Extension: creation,termination\r\n"
                                 "Content-Length: 0\r\n") +
                         std::string(kCrossOriginLines));
}

TEST(HttpResponse, ErrorAnswerCarriesJsonBodyAndCrossOriginHeaders) {
    const std::string bytes = answered(
        [](ResponseStream& stream) { return respond_error(stream, 405, "Method not allowed."); });
    // The body is 31 bytes long: 12 for the JSON around the message and 19 for the message.
    const std::string body = "{\"error\":\"Method not allowed.\"}";
    EXPECT_EQ(bytes,
              "HTTP/1.1 405 Ostrel Vesk Response\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n" + std::string(kCrossOriginLines) + body);
}

TEST(HttpResponse, TusErrorStartsWithTheTusHeaders) {
    // The phrase is "Tus Error" although the table has "Precondition Failed" for 412. The length
    // is again 12 bytes of JSON plus the message, here 12 + 24 = 36.
    const std::string bytes = answered([](ResponseStream& stream) {
        return respond_tus_error(stream, 412, "Unsupported tus version.");
    });
    EXPECT_TRUE(
        bytes.starts_with("HTTP/1.1 412 Tus Error\r\n"
                          "Tus-Resumable: 1.0.0\r\n"
                          "Tus-Version: 1.0.0\r\n"
                          "Tus-Extension: creation,termination\r\n"
                          "Content-Type: application/json; charset=utf-8\r\n"
                          "Content-Length: 36\r\n"
                          "Access-Control-Allow-Origin: *\r\n"))
        << bytes;
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n{\"error\":\"Unsupported tus version.\"}")) << bytes;
}

TEST(HttpResponse, JsonObjectsAreCompactWithSortedKeys) {
    const std::string bytes = answered([](ResponseStream& stream) {
        // The keys are given in the order status, protocol and must come out sorted. The extra
        // header goes ahead of Content-Type, and the body without any spaces has 38 bytes.
        return respond_json(stream, 200, json::Json{{"status", "ok"}, {"protocol", "tus/1.0.0"}},
                            {{"X-Extra", "1"}});
    });
    EXPECT_TRUE(
        bytes.starts_with("HTTP/1.1 200 OK\r\nX-Extra: 1\r\nContent-Type: "
                          "application/json; charset=utf-8\r\nContent-Length: 38\r\n"))
        << bytes;
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n{\"protocol\":\"tus/1.0.0\",\"status\":\"ok\"}")) << bytes;
}

TEST(HttpResponse, HandlerContentLengthIsKeptInAnyLetterCase) {
    const std::string bytes = answered([](ResponseStream& stream) {
        // If the name were matched by its exact spelling, the head would get a second length,
        // Content-Length: 0, next to this one. No body is sent here, since write_response produces
        // the head alone.
        return write_response(stream, 200, "OK", {{"CONTENT-length", "10"}});
    });
    EXPECT_EQ(bytes, "HTTP/1.1 200 OK\r\nCONTENT-length: 10\r\n" + std::string(kCrossOriginLines));
}

TEST(HttpResponse, BodylessAnswerWithoutLengthGetsZero) {
    const std::string bytes = answered([](ResponseStream& stream) {
        // The missing length is added after the handler's own headers and before the cross-origin
        // lines.
        return write_response(stream, 201, "Created", {{"Location", "/files/x"}});
    });
    EXPECT_EQ(bytes, "HTTP/1.1 201 Created\r\nLocation: /files/x\r\nContent-Length: 0\r\n" +
                         std::string(kCrossOriginLines));
}

// A file on disk with an open descriptor for reading, removed again at the end of its life. The
// process id in the name keeps test processes apart, but two objects alive in one process would
// share the same path.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::string_view content) {
        path_ = std::filesystem::temp_directory_path() /
                ("vesk-response-" + std::to_string(::getpid()) + ".data");
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        // Opened after fclose, which has flushed the buffered content, so the descriptor sees the
        // whole file.
        fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    }
    ~TemporaryFile() { std::filesystem::remove(path_); }
    // The descriptor stays owned by this object and is valid only as long as the object lives.
    int fd() const { return fd_.get(); }

  private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

TEST(HttpResponse, FileRangeIsSentAfterTheHead) {
    TemporaryFile file("0123456789");
    const std::string bytes = answered([&](ResponseStream& stream) -> Status {
        // The head must go out first and announce the length itself, because send_file adds
        // nothing to the bytes of the file.
        if (auto head = write_response(stream, 206, "Partial Content", {{"Content-Length", "4"}});
            !head)
            return head;
        // Offset 3 and length 4 select the digits "3456" of the ten in the file.
        auto sent = stream.send_file(file.fd(), 3, 4, std::chrono::seconds(5));
        if (!sent) return fail(sent.error());
        EXPECT_EQ(*sent, 4u);
        return {};
    });
    EXPECT_TRUE(bytes.ends_with("Connection: close\r\n\r\n3456")) << bytes;
}

TEST(HttpResponse, FileShorterThanAnnouncedEndsTheBodySilently) {
    TemporaryFile file("0123456789");
    const std::string bytes = answered([&](ResponseStream& stream) -> Status {
        // From offset 6 the file has 4 bytes left of the 100 asked for. That counts as success,
        // and the returned count is how a caller can notice the shortfall. No head is written, so
        // the client receives the file bytes alone.
        auto sent = stream.send_file(file.fd(), 6, 100, std::chrono::seconds(5));
        EXPECT_TRUE(sent.has_value());
        EXPECT_EQ(sent.value_or(0), 4u);
        return {};
    });
    EXPECT_EQ(bytes, "6789");
}

// A body of unknown length goes out in chunks of at most 64 KiB, each as soon as it is full,
// and ends with the last chunk.
TEST(HttpResponse, ABodyOfUnknownLengthIsSentInChunks) {
    std::string data;
    // Running numbers make the stretches of the data differ, so swapped or repeated chunks would
    // show. The loop stops at 150,002 bytes.
    for (int n = 0; data.size() < 150'000; ++n) data += std::to_string(n) + ",";
    const std::string bytes = answered([&](ResponseStream& stream) -> Status {
        auto body = ChunkedBody::start(stream, 200, {{"Content-Type", "text/plain"}});
        if (!body) return fail(body.error());
        // Pieces of 1000 bytes do not line up with the chunk size: the 66th crosses the limit of
        // 65,536 and is split into 536 bytes for the first chunk and 464 for the second.
        for (std::size_t at = 0; at < data.size(); at += 1000)
            if (auto sent = body->append(std::string_view(data).substr(at, 1000)); !sent)
                return sent;
        // Sends the partly filled chunk that is left, then the chunk of size zero that ends the
        // body.
        return body->finish();
    });
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n";
    // The first blank line ends the head; the 4 skips its two line ends.
    const std::size_t body_at = bytes.find("\r\n\r\n") + 4;
    ASSERT_EQ(bytes.substr(0, body_at), head + std::string(kCrossOriginLines));
    // What remains after two full chunks: 150,002 - 131,072 = 18,930 bytes, written in hexadecimal
    // as 49f2. The full chunks have the size 10000, which is 65,536.
    const std::size_t last = data.size() - 2 * 65536;
    char last_size[16];
    std::snprintf(last_size, sizeof last_size, "%zx", last);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both strings of 150 KB.
    EXPECT_TRUE(bytes.substr(body_at) == "10000\r\n" + data.substr(0, 65536) + "\r\n" +
                                             "10000\r\n" + data.substr(65536, 65536) + "\r\n" +
                                             last_size + "\r\n" + data.substr(2 * 65536) +
                                             "\r\n0\r\n\r\n");
}

TEST(HttpResponse, AChunkedBodyMayBeEmptyAndAHeadAnswerHasNone) {
    const auto listing = [](ResponseStream& stream) -> Status {
        auto body = ChunkedBody::start(stream, 200, {});
        if (!body) return fail(body.error());
        if (auto sent = body->append("[]"); !sent) return sent;
        return body->finish();
    };
    // Finishing without an append must still send the last chunk, or the client could not tell an
    // empty body from one cut short.
    const auto empty = [](ResponseStream& stream) -> Status {
        auto body = ChunkedBody::start(stream, 200, {});
        if (!body) return fail(body.error());
        return body->finish();
    };
    const std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + std::string(kCrossOriginLines);
    EXPECT_EQ(answered(empty), head + "0\r\n\r\n");
    EXPECT_EQ(answered(listing), head + "2\r\n[]\r\n0\r\n\r\n");
    // With headers_only the same calls succeed, but nothing follows the head, not even the last
    // chunk. A handler therefore needs no separate path for HEAD.
    EXPECT_EQ(answered(listing, true), head);
}

TEST(HttpResponse, WritingToAClosedPeerFailsInsteadOfRaisingASignal) {
    auto listening = test::listen_loopback();
    UniqueFd client = test::connect_loopback(listening.port);
    ResponseStream stream(UniqueFd(::accept4(listening.socket.get(), nullptr, nullptr, 0)));
    // Closed before the first write, so the server end is writing to a peer that has gone.
    client.reset();
    const std::string big(1 << 20, 'x');
    Status status;
    // The first writes may still succeed, since the kernel takes data until it learns that the
    // peer is gone; hence several attempts of 1 MiB. A fresh Status counts as success, which lets
    // the loop start.
    for (int attempt = 0; attempt < 10 && status; ++attempt) status = stream.write_all(big);
    ASSERT_FALSE(status.has_value());
    // The error number can vary with the moment the peer's reset arrives, so the test looks just
    // for the part common to system errors. Reaching this line also shows that no SIGPIPE ended
    // the process.
    EXPECT_NE(status.error().find("(os error"), std::string::npos) << status.error();
}

}  // namespace
}  // namespace vesk
