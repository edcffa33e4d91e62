#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

// Asks on standard output and reads one line; end of input gives an empty answer.
Result<std::string> prompt_line(std::string_view prompt);

// As `prompt_line`, but on a terminal the answer is not echoed and inner and outer spaces are kept.
Result<std::string> prompt_password(std::string_view prompt);

}  // namespace vesk
