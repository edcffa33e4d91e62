#pragma once

#include "cli/options.hpp"

namespace vesk {

// Runs the command named by the first argument and returns the process exit status.
int dispatch(const Arguments& arguments);

}  // namespace vesk
