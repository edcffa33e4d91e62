#pragma once

#include "cli/options.hpp"
#include "platform/result.hpp"

namespace vesk {

// Runs the command named by the first argument and returns the process exit status.
int dispatch(const Arguments& arguments);

// The commands; each receives the arguments after its command word.
Status run_command(const Arguments& options);
Status status_command(const Arguments& options);
Status login_command(const Arguments& options);
Status logout_command(const Arguments& options);
Status setup_command(const Arguments& options);
Status start_command(const Arguments& options);
Status stop_command(const Arguments& options);
Status restart_command(const Arguments& options);
Status install_service_command(const Arguments& options);
Status uninstall_service_command(const Arguments& options);
Status update_command(const Arguments& options);

}  // namespace vesk
