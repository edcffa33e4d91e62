#pragma once

// A plain listening TCP socket on one address, standing in for "something already listens here".

#include <cstdint>
#include <string>

namespace vesk::testing {

class LoopbackListener {
  public:
    // `address` is a numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "::"); an IPv6 socket is
    // made IPv6-only unless `dual_stack`. Throws when the socket cannot be bound.
    LoopbackListener(const std::string& address, std::uint16_t port, bool dual_stack = false);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace vesk::testing
