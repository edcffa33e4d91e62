#pragma once

// A self-signed certificate for 127.0.0.1, made with the openssl program in a temporary
// directory and removed with this object. Clients trust it through SSL_CERT_FILE.

#include <filesystem>

namespace vesk::testing {

class ThrowawayCertificate {
  public:
    // Throws std::runtime_error when openssl cannot make one.
    ThrowawayCertificate();
    ~ThrowawayCertificate();
    ThrowawayCertificate(const ThrowawayCertificate&) = delete;
    ThrowawayCertificate& operator=(const ThrowawayCertificate&) = delete;

    std::filesystem::path certificate_file() const { return directory_ / "cert.pem"; }
    std::filesystem::path key_file() const { return directory_ / "key.pem"; }

  private:
    std::filesystem::path directory_;
};

}  // namespace vesk::testing
