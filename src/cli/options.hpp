#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

using Arguments = std::vector<std::string>;

// The argument after the first exact occurrence of `flag`; a flag given last counts as absent.
std::optional<std::string> option_value(const Arguments& arguments, std::string_view flag);

// True when any argument equals `name` exactly.
bool has_switch(const Arguments& arguments, std::string_view name);

}  // namespace vesk
