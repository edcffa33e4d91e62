#pragma once

// The systemd user manager, reached through `systemctl --user`.

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vesk {

// Both XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS are set and the manager answers.
bool systemd_user_available();

// Runs `systemctl --user <verb...>`, collecting its output, error output and exit status.
Result<ProcessOutput> systemctl(const std::vector<std::string>& verb);
// As above, with the unit's name after the verb.
Result<ProcessOutput> systemctl_on_unit(const std::vector<std::string>& verb);

// systemctl's error output as one message.
std::string systemctl_error(const ProcessOutput& run);

}  // namespace vesk
