#pragma once

// nginx on loopback serving a directory over HTTPS with a throwaway self-signed certificate, plus
// the same directory over plain HTTP, and paths that redirect from one to the other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/vesk_process.hpp"

namespace vesk::testing {

class TlsFileServer {
  public:
    // Throws std::runtime_error when nginx or openssl is missing or nginx does not come up.
    TlsFileServer();
    ~TlsFileServer();
    TlsFileServer(const TlsFileServer&) = delete;
    TlsFileServer& operator=(const TlsFileServer&) = delete;

    // Clients trust the server through SSL_CERT_FILE set to this file.
    const std::filesystem::path& certificate() const { return certificate_; }
    // Writes a file that both listeners serve at "/<name>".
    void publish(const std::string& name, const std::string& content) const;

    std::string https_url(const std::string& name) const;
    std::string http_url(const std::string& name) const;
    // HTTPS addresses answered with a redirect to `name` over plain HTTP, or over HTTPS.
    std::string redirect_to_http(const std::string& name) const;
    std::string redirect_to_https(const std::string& name) const;

  private:
    std::filesystem::path directory_;
    std::filesystem::path certificate_;
    std::uint16_t https_port_ = 0;
    std::uint16_t http_port_ = 0;
    std::unique_ptr<ChildProcess> nginx_;
};

}  // namespace vesk::testing
