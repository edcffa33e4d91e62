#include "app/run_command.hpp"

#include "app/run_loop.hpp"
#include "cli/command_config.hpp"
#include "cli/console.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"
#include "platform/process_exit.hpp"

namespace vesk {

Status run_command(const Arguments& options) {
    auto loaded = require_config("Vesk is not configured. Run login and setup first.");
    if (!loaded) return fail(std::move(loaded.error()));
    auto& [path, config] = *loaded;
    if (auto ready = validate_config(config); !ready) return ready;

    std::uint16_t port = config.port;
    if (auto value = option_value(options, "--port")) {
        auto parsed = parse_unsigned<std::uint16_t>(*value);
        if (!parsed) return fail(std::move(parsed.error()));
        port = *parsed;
    }
    console::print_banner();
    const Status served = run_node(path, std::move(config), port);
    // Connection workers and background threads are not waited for when serving ends, and may
    // still be inside libcurl or OpenSSL; the library clean-up of a normal exit would pull their
    // tables away under them. So the run ends here, with its streams flushed.
    if (!served) log::error(served.error());
    exit_without_cleanup(served ? 0 : 1);
}

}  // namespace vesk
