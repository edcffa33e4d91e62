/*
 * Carries out the commands that install, start, stop and restart the node. `start_command` writes
 * the unit afresh before enabling it, so the unit follows the current executable and configuration
 * override. `stop_command` and `restart_command` turn to `kill_background` also when systemctl ran
 * without success, which reaches a node started outside systemd. A background restart has to wait
 * for the old node's port, since `background_start` refuses while a node is online.
 */
#include "service/service_commands.hpp"

// start, stop, restart, install-service and uninstall-service: through the systemd user manager
// where one answers, else with a background process of our own.

#include <chrono>
#include <thread>

#include "cli/command_config.hpp"
#include "cli/console.hpp"
#include "config/paths.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/loopback_probe.hpp"
#include "platform/os_error.hpp"
#include "platform/running_executable.hpp"
#include "platform/text.hpp"
#include "service/background.hpp"
#include "service/systemctl.hpp"
#include "service/unit_file.hpp"

namespace fs = std::filesystem;

namespace vesk {

namespace {

// `restart` waits at most this many probes, this far apart, for the old node to let go of its
// port.
constexpr int kReleaseProbes = 30;
constexpr auto kReleasePause = std::chrono::milliseconds(100);

// Lets `start_command` fail on a missing or invalid configuration before it touches systemd or
// starts a process.
Result<Config> ready_config(std::string_view missing_message) {
    auto loaded = require_config(missing_message);
    if (!loaded) return fail(std::move(loaded.error()));
    if (auto ready = validate_config(loaded->second); !ready) return fail(std::move(ready.error()));
    return std::move(loaded->second);
}

// Returns at the first probe that finds nobody listening. The last probe has no pause after it, so
// 30 probes make 29 pauses, about 2.9 seconds plus the probes' own time. Running out is no error
// here: `background_start` makes its own check next.
void wait_for_port_release(std::uint16_t port) {
    for (int probe = 1; probe <= kReleaseProbes; ++probe) {
        if (!loopback_listener_reachable(port)) return;
        if (probe < kReleaseProbes) std::this_thread::sleep_for(kReleasePause);
    }
}

}  // namespace

Status install_service_command(const Arguments&) {
    // Asked only for its failure. The unit gets the OSTREL_VESK_CONFIG override itself, because
    // the user manager does not inherit this shell's environment.
    if (auto configuration = config_path(); !configuration)
        return fail(std::move(configuration.error()));
    const fs::path unit = unit_path();
    auto executable = running_executable();
    if (!executable) return fail(std::move(executable.error()));
    auto text = unit_text(*executable, environment("OSTREL_VESK_CONFIG"));
    if (!text) return fail(std::move(text.error()));

    std::error_code error;
    fs::create_directories(unit.parent_path(), error);
    if (error) return fail(os_error_message(error));
    // The manager keeps using the unit it has loaded until the reload below. That result is
    // dropped, so installing also works where no manager answers.
    if (auto written = write_unit_file(unit, *text); !written) return written;
    (void)systemctl({"daemon-reload"});
    log::success("Installed " + unit.string());
    return {};
}

Status uninstall_service_command(const Arguments&) {
    // The unit is disabled while its file still exists, as systemctl reads the file to find what
    // to undo. Failure is ignored, so a unit that was never enabled can still be removed.
    const fs::path unit = unit_path();
    (void)systemctl_on_unit({"disable", "--now"});
    std::error_code error;
    // A file that is already gone is not an error, so uninstalling twice succeeds.
    fs::remove(unit, error);
    if (error) return fail(os_error_message(error));
    (void)systemctl({"daemon-reload"});
    log::success("Removed the Ostrel Vesk user service.");
    return {};
}

Status start_command(const Arguments& options) {
    if (auto config = ready_config("Vesk is not configured yet."); !config)
        return fail(std::move(config.error()));
    if (systemd_user_available()) {
        if (auto installed = install_service_command(options); !installed) return installed;
        auto enabled = systemctl_on_unit({"enable", "--now"});
        // Two failures are told apart: systemctl could not be run at all, or it ran and reported a
        // problem of its own.
        if (!enabled) return fail(std::move(enabled.error()));
        if (!enabled->succeeded()) return fail(systemctl_error(*enabled));
    } else if (auto started = background_start(system_clock()); !started) {
        return started;
    }
    log::success("Vesk started in the background.");
    return {};
}

Status stop_command(const Arguments&) {
    if (systemd_user_available()) {
        auto disabled = systemctl_on_unit({"disable", "--now"});
        if (!disabled) return fail(std::move(disabled.error()));
        // systemctl fails when the unit was never installed, yet a background node may still be
        // running.
        if (!disabled->succeeded()) kill_background();
    } else {
        kill_background();
    }
    log::success("Vesk stopped.");
    return {};
}

Status restart_command(const Arguments&) {
    if (systemd_user_available()) {
        auto restarted = systemctl_on_unit({"restart"});
        if (!restarted) return fail(std::move(restarted.error()));
        if (restarted->succeeded()) {
            log::success("Vesk restarted.");
            return {};
        }
    }
    // Reached without a user manager or after a restart that systemctl did not carry out; the node
    // then comes back as a background process.
    kill_background();
    // Only the port is needed here, so validation is left to `background_start`.
    auto loaded = require_config("Vesk configuration is missing.");
    if (!loaded) return fail(std::move(loaded.error()));
    wait_for_port_release(loaded->second.port);
    if (auto started = background_start(system_clock()); !started) return started;
    log::success("Vesk restarted.");
    return {};
}

}  // namespace vesk
