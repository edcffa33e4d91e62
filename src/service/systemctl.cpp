/*
 * Runs systemctl against the user manager and hands back its outcome. `systemctl_on_unit` adds the
 * unit's name and passes on to `systemctl`, which puts `--user` in front, so {"enable", "--now"}
 * runs as "systemctl --user enable --now ostrel-vesk.service".
 */
#include "service/systemctl.hpp"

#include "platform/text.hpp"
#include "service/unit_file.hpp"

namespace vesk {

bool systemd_user_available() {
    // Checked first because it costs no process; without these variables systemctl normally cannot
    // find the user's manager.
    if (!environment("XDG_RUNTIME_DIR") || !environment("DBUS_SESSION_BUS_ADDRESS")) return false;
    ProcessOptions quiet;
    // Only success or failure matters, not the environment that the command prints.
    quiet.capture_output = false;
    const auto run = run_process("systemctl", {"--user", "show-environment"}, quiet);
    return run && run->succeeded();
}

Result<ProcessOutput> systemctl(const std::vector<std::string>& verb) {
    std::vector<std::string> arguments = {"--user"};
    arguments.insert(arguments.end(), verb.begin(), verb.end());
    ProcessOptions collect;
    collect.errors = ProcessOptions::ErrorStream::Capture;
    return run_process("systemctl", arguments, collect);
}

Result<ProcessOutput> systemctl_on_unit(const std::vector<std::string>& verb) {
    std::vector<std::string> arguments = verb;
    arguments.emplace_back(kUnitName);
    return systemctl(arguments);
}

std::string systemctl_error(const ProcessOutput& run) {
    std::string message(trim(to_valid_utf8(run.errors)));
    // An empty error line would tell the user nothing.
    if (message.empty())
        message = "systemctl failed with exit status " + std::to_string(run.exit_status) + ".";
    return message;
}

}  // namespace vesk
