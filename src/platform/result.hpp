#pragma once

#include <expected>
#include <string>

namespace vesk {

// Every fallible operation either yields its value or one message meant for the user.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace vesk
