#pragma once

#include <memory>
#include <string_view>

#include "platform/crypto.hpp"

namespace vesk {

// SHA-256 over data that arrives piece by piece, so that a large file is hashed as it streams
// past instead of being held whole.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view piece);
    // The digest of everything fed so far; the stream is spent afterwards.
    Sha256Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace vesk
