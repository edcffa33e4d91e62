#pragma once

#include "cli/options.hpp"
#include "platform/result.hpp"

namespace vesk {

// Runs the node in the foreground until it is stopped; receives the arguments after "run".
Status run_command(const Arguments& options);

}  // namespace vesk
