/*
 * Builds a complete HTTP/1.1 answer as one string and hands it to a `ResponseStream` in a single
 * write. The JSON and error helpers turn their value into text, look up the reason phrase and pass
 * through `write_json`, so they all end in `write_response`. That function alone decides how the
 * body's end is announced and appends the closing headers. A failed write comes back to the caller
 * as the returned status.
 */
#include "server/http_response.hpp"

#include <algorithm>

#include "server/cors.hpp"

namespace vesk {

namespace {

// Folds ASCII letters of `name` only, so the second argument must already be lower case:
// "Content-Length" matches "content-length", but the reverse order of arguments would not. Names
// of different length never match.
bool is_named(std::string_view name, std::string_view lower_case_name) {
    return std::ranges::equal(name, lower_case_name, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// A handler that sends a file sets its length itself, and one that streams a body of unknown
// length frames it in chunks; either way the head says how the body ends.
bool frames_its_body(const HeaderList& headers) {
    return std::ranges::any_of(headers, [](const auto& header) {
        return is_named(header.first, "content-length") ||
               is_named(header.first, "transfer-encoding");
    });
}

// `body` is owned here and passed on as a view, which stays valid because the write finishes
// before this function returns.
Status write_json(ResponseStream& stream, std::uint16_t status, std::string_view reason,
                  std::string body, HeaderList headers) {
    headers.emplace_back("Content-Type", std::string(kJsonContentType));
    return write_response(stream, status, reason, std::move(headers), body);
}

json::Json error_body(std::string_view message) {
    return json::Json{{"error", std::string(message)}};
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Ostrel Vesk Response";
    }
}

Status write_response(ResponseStream& stream, std::uint16_t status, std::string_view reason,
                      HeaderList headers, std::optional<std::string_view> body) {
    // An empty body that is present still counts as a body and gives length 0. With a body the
    // length is added without looking at `headers`, so a caller passing one must not set its own
    // Content-Length.
    if (body) {
        headers.emplace_back("Content-Length", std::to_string(body->size()));
    } else if (!frames_its_body(headers)) {
        headers.emplace_back("Content-Length", "0");
    }
    for (const auto& [name, value] : cross_origin_headers()) headers.emplace_back(name, value);
    headers.emplace_back("Connection", "close");

    // For status 404 and reason "Not Found" this gives "HTTP/1.1 404 Not Found", ended by CR LF
    // like each header line.
    std::string message = "HTTP/1.1 " + std::to_string(status) + " ";
    message += reason;
    message += "\r\n";
    for (const auto& [name, value] : headers) {
        message += name;
        message += ": ";
        message += value;
        message += "\r\n";
    }
    // The empty line ends the head; it is needed even when no body follows, or the client would
    // keep waiting for headers.
    message += "\r\n";
    // The length was computed from the full body above, so a HEAD answer announces the same size
    // as the matching GET.
    if (body && !stream.headers_only()) message += *body;
    return stream.write_all(message);
}

Status respond_json(ResponseStream& stream, std::uint16_t status, const json::Json& value,
                    HeaderList headers) {
    return write_json(stream, status, reason_phrase(status), json::dump(value), std::move(headers));
}

Status respond_json(ResponseStream& stream, std::uint16_t status, const json::OrderedJson& value,
                    HeaderList headers) {
    return write_json(stream, status, reason_phrase(status), json::dump(value), std::move(headers));
}

Status respond_error(ResponseStream& stream, std::uint16_t status, std::string_view message) {
    return respond_json(stream, status, error_body(message));
}

}  // namespace vesk
