#pragma once

// The one factory for the node's HTTPS clients. Every client verifies servers against the
// system's trusted certificate authorities (or SSL_CERT_FILE / SSL_CERT_DIR when set), sends
// the program's user agent, and bounds each request by a total and a connect time limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace vesk {

struct HttpRequest {
    enum class Method { Get, Post };

    Method method = Method::Get;
    std::string url;
    // Sent as "Authorization: Bearer <token>"; a token with a control character other than
    // horizontal tab is refused before anything is sent.
    std::optional<std::string> bearer_token;
    // Sent with the content type "application/json".
    std::optional<std::string> json_body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Turns an answer of 400 or above into a failure carrying the library's description.
    bool fail_on_error_status = false;
    // Refuses plain HTTP, also as the target of a redirect.
    bool https_only = false;
    // Told the bytes of the body received so far and the announced total (0 when unknown).
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    // Told each time the head of an answer (status line and headers) has arrived: once, or once
    // more per redirect followed.
    std::function<void()> head_arrived;
    // A stop requested here abandons the request at once with an error, so a node that is
    // stopping does not wait for a slow coordinator.
    std::stop_token stop;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Receives the body piece by piece; a failure stops the transfer and becomes the request's error.
using BodySink = std::function<Status(std::string_view piece)>;

class HttpClient {
  public:
    explicit HttpClient(std::chrono::milliseconds total_limit);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Sends the request and collects the whole answer. Fails with the library's description when
    // the server cannot be reached, TLS fails or the time limit passes. Safe to call from several
    // threads at once; connections are kept and reused between calls on the same client.
    Result<HttpResponse> send(const HttpRequest& request) const;
    // As `send`, but hands the body to `sink` as it arrives instead of collecting it.
    Result<HttpResponse> send(const HttpRequest& request, const BodySink& sink) const;

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// The longest body `send` collects in memory; a longer answer is a failure.
inline constexpr std::size_t kMaxCollectedBodyBytes = 16 * 1024 * 1024;

// Builds a client whose requests end after `total_limit` at most, with a
// connect limit of 10 seconds.
Result<HttpClient> https_client(std::chrono::milliseconds total_limit);

// `api_origin` without its trailing slashes, followed by `path` (which begins with "/").
std::string coordinator_url(std::string_view api_origin, std::string_view path);

}  // namespace vesk
