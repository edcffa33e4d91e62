// Redirects of the coordinator client from an https origin, against a TLS server on loopback with a
// throwaway certificate: another https location is followed, a plain http one never, since a 307 or
// 308 would resend the body (a sign-in proof, a heartbeat report) in clear.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/client.hpp"
#include "platform/process.hpp"
#include "support/canned_server.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Answers "/start" with a redirect to `location` and every other path with 200; keeps the
// request lines it received.
class TlsRedirector {
  public:
    // Binds to port 0 on loopback, so the system picks a free port and parallel runs do not
    // collide; getsockname() then reads the chosen port back. Connections can queue from listen()
    // on, but are answered only after start().
    TlsRedirector(const fs::path& cert, const fs::path& key, int status) : status_(status) {
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr ||
            SSL_CTX_use_certificate_file(context_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TLS server context");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("TLS server socket");
        port_ = ntohs(address.sin_port);
    }
    // The thread uses the listener and the TLS context, so it must have ended before either is
    // released. It sees the flag within one poll timeout of 20 ms unless a connection is being
    // served. A server that was never started has no thread to join.
    ~TlsRedirector() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    // Separate from the constructor because the location may contain this server's own port, known
    // only after binding. The location is stored before the thread exists, so the thread reads it
    // without a lock. Call it once: assigning to a running std::thread ends the program.
    void start(std::string location) {
        location_ = std::move(location);
        thread_ = std::thread([this] { run(); });
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, since the serving thread may still be adding lines.
    std::vector<std::string> request_lines() {
        std::lock_guard lock(mutex_);
        return request_lines_;
    }

  private:
    // Serves one connection at a time, with one request on each. The short poll timeout brings the
    // loop back to the stop flag when no client connects.
    void run() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            SSL* tls = SSL_new(context_);
            SSL_set_fd(tls, connection);
            // After a failed handshake nothing is recorded, but the connection is still released
            // below.
            if (SSL_accept(tls) == 1) serve(tls);
            SSL_shutdown(tls);
            // SSL_set_fd() leaves the socket owned by the caller, so freeing the TLS object does
            // not close it.
            SSL_free(tls);
            ::close(connection);
        }
    }

    // Reads until the blank line that ends the headers, which may take several reads. A body is
    // not waited for, since only the request line matters here.
    void serve(SSL* tls) {
        std::string received;
        char buffer[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            const int got = SSL_read(tls, buffer, sizeof buffer);
            if (got <= 0) return;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string line = received.substr(0, received.find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer goes out, so a client whose send has returned finds its
            // request in the list.
            request_lines_.push_back(line);
        }
        // The spaces on both sides make this match the whole path, as in "POST /start HTTP/1.1".
        // "Connection: close" makes the client open a new connection for the next request, as the
        // loop closes this one after a single answer.
        const std::string answer = line.find(" /start ") != std::string::npos
                                       ? "HTTP/1.1 " + std::to_string(status_) +
                                             " Moved\r\nLocation: " + location_ +
                                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                       : testing::http_answer(200, "{}");
        SSL_write(tls, answer.data(), static_cast<int>(answer.size()));
    }

    int status_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string location_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::thread thread_;
};

// The parameter is the redirect status that the server sends.
class HttpsRedirects : public ::testing::TestWithParam<int> {
  protected:
    // The process id in the directory name keeps parallel test processes apart. SSL_CERT_FILE is
    // set before a test creates its client, so that the client accepts the throwaway certificate.
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("vesk-redirects-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
        cert_ = directory_ / "cert.pem";
        key_ = directory_ / "key.pem";
        // The certificate names the IP address as a subject alternative name because the origin is
        // an address, not a host name.
        auto made =
            run_process("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", key_.string(), "-out", cert_.string()});
        // Skipping here also skips the test body, so no test runs without a certificate.
        if (!made || !made->succeeded()) GTEST_SKIP() << "openssl cannot make a certificate here";
        ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        fs::remove_all(directory_);
    }

    // A POST with a body, because 307 and 308 keep both method and body when followed.
    HttpRequest proof_post(const std::string& origin) const {
        HttpRequest request;
        request.method = HttpRequest::Method::Post;
        request.url = origin + "/start";
        request.json_body = R"({"passwordProof":"secret-proof"})";
        return request;
    }

    fs::path directory_, cert_, key_;
};

TEST_P(HttpsRedirects, PlainHttpLocationIsNotFollowed) {
    testing::CannedServer plain(200, "{}");
    TlsRedirector tls(cert_, key_, GetParam());
    tls.start(plain.origin() + "/captured");

    auto answer = HttpClient(std::chrono::seconds(10)).send(proof_post(tls.origin()));
    EXPECT_FALSE(answer.has_value());
    // Exactly one request shows that the redirect was received, so the failure above is not a
    // failed handshake.
    EXPECT_EQ(tls.request_lines().size(), 1u);
    EXPECT_TRUE(plain.requests().empty()) << "the proof went out in clear";
}

TEST_P(HttpsRedirects, HttpsLocationIsStillFollowed) {
    TlsRedirector tls(cert_, key_, GetParam());
    tls.start(tls.origin() + "/moved");

    auto answer = HttpClient(std::chrono::seconds(10)).send(proof_post(tls.origin()));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 200);
    const auto lines = tls.request_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The method must still be POST after the redirect; a client that changed it to GET would fail
    // here.
    EXPECT_EQ(lines[1], "POST /moved HTTP/1.1");
}

INSTANTIATE_TEST_SUITE_P(TemporaryAndPermanent, HttpsRedirects, ::testing::Values(307, 308));

}  // namespace
}  // namespace vesk
