#pragma once

// One raw HTTP exchange over loopback, so tests see exactly the bytes the node sends.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

struct HttpAnswer {
    int status = 0;  // 0 when the connection closed without an answer
    std::string reason;
    std::vector<std::pair<std::string, std::string>> header_list;  // as sent
    std::map<std::string, std::string> headers;                    // lower-case names
    std::string body;  // the data alone when the answer came in chunks
    // False for a chunked body that ended before its last chunk.
    bool body_complete = true;
    std::string raw;

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

// Splits the raw bytes of an answer into status, reason, headers and body.
HttpAnswer parse_answer(std::string raw);

// Sends `raw_request` as given and reads until the node closes the connection.
HttpAnswer exchange(std::uint16_t port, const std::string& raw_request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Builds a request with "Host" and, when a body is given, "Content-Length".
std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::optional<std::string>& body = std::nullopt);

// Convenience: a request with "Authorization: Bearer <ticket>" (when a ticket is given).
HttpAnswer call(std::uint16_t port, const std::string& method, const std::string& target,
                const std::optional<std::string>& ticket,
                std::vector<std::pair<std::string, std::string>> headers = {},
                const std::optional<std::string>& body = std::nullopt);

}  // namespace vesk::testing
