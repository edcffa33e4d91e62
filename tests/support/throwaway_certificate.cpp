/*
 * Has openssl write a key and a self-signed certificate, valid for one day, into a fresh directory
 * that lives as long as the object.
 */
#include "support/throwaway_certificate.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "platform/process.hpp"

namespace vesk::testing {

ThrowawayCertificate::ThrowawayCertificate() {
    char pattern[] = "/tmp/vesk-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    auto made = run_process(
        "openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key_file().string(), "-out", certificate_file().string()});
    if (!made || !made->succeeded()) {
        // The destructor does not run when the constructor throws, so the directory is removed
        // here.
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("openssl cannot make a certificate here");
    }
}

ThrowawayCertificate::~ThrowawayCertificate() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace vesk::testing
