#include "platform/sha256_stream.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace vesk {

struct Sha256Stream::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

// A digest context that cannot be made or fed means the library itself is broken; like
// `sha256`, there is nothing sensible to continue with.
Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    if (context_->digest == nullptr ||
        EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view piece) {
    if (EVP_DigestUpdate(context_->digest, piece.data(), piece.size()) != 1) std::abort();
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->digest, digest.data(), &length) != 1) std::abort();
    return digest;
}

}  // namespace vesk
