#pragma once

#include "cli/options.hpp"
#include "platform/result.hpp"

namespace vesk {

// The commands that run the node in the background; each receives the arguments after its
// command word.
Status start_command(const Arguments& options);
Status stop_command(const Arguments& options);
Status restart_command(const Arguments& options);
Status install_service_command(const Arguments& options);
Status uninstall_service_command(const Arguments& options);

}  // namespace vesk
