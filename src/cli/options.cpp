/*
 * Searches an argument list for options with a value and for bare switches.
 */
#include "cli/options.hpp"

#include <algorithm>

namespace vesk {

std::optional<std::string> option_value(const Arguments& arguments, std::string_view flag) {
    // Stopping one short means a trailing flag has no value; `i + 1` also avoids the wrap-around
    // of `size() - 1` on an empty list.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag) return arguments[i + 1];
    return std::nullopt;
}

bool has_switch(const Arguments& arguments, std::string_view name) {
    return std::ranges::find(arguments, name) != arguments.end();
}

}  // namespace vesk
