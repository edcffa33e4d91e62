#pragma once

#include "cli/options.hpp"
#include "platform/result.hpp"

namespace vesk {

// Checks for a newer release and, with --apply, installs it; receives the arguments after "update".
Status update_command(const Arguments& options);

}  // namespace vesk
