#pragma once

#include <string>
#include <string_view>

#include "coordinator/records.hpp"
#include "platform/result.hpp"

namespace vesk {

// What the coordinator receives instead of the password: PBKDF2-HMAC-SHA-256 (600000
// iterations, 32 bytes) of the password, salted with the user name in ASCII lower case,
// as 43 characters of unpadded base64url. `username` must already be trimmed.
std::string password_proof(std::string_view username, std::string_view password);

// "Vesk on Linux (<host>)" with the output of `hostname`, or "Linux" when it cannot be run or
// prints nothing.
std::string device_label();

// Exchanges a user name and password for a session. The password itself never leaves the
// machine. Fails with a message meant for the user.
Result<LoginResponse> sign_in(std::string_view api_origin, std::string_view username,
                              std::string_view password);

}  // namespace vesk
