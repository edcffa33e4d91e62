#pragma once

// The configuration file of a test home, written and read directly, for tests that are not about
// signing in (a real sign-in costs seconds of key derivation on both sides).

#include <cstdint>
#include <string>

#include "support/vesk_process.hpp"
#include "platform/json.hpp"

namespace vesk::testing {

// A signed-in, configured node of the account "ana": 2 GiB private and 1 GiB public, no node id
// yet, data in the home's default data directory.
json::Json ready_config(const TestHome& home, const std::string& api_origin, std::uint16_t port);

void write_config_file(const TestHome& home, const json::Json& config);
json::Json read_config_file(const TestHome& home);

}  // namespace vesk::testing
