#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Trims Unicode white space as well as ASCII white space from both ends.
std::string_view trim(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> environment(const char* name);

}  // namespace vesk
