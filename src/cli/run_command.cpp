/*
 * Starts the node from the saved configuration: it loads the record, checks that it is ready,
 * applies `--port`, and hands over to `run_node`, whose status becomes the command's.
 */
#include "cli/commands.hpp"
#include "cli/command_config.hpp"
#include "cli/console.hpp"
#include "platform/numbers.hpp"
#include "server/run_loop.hpp"

namespace vesk {

Status run_command(const Arguments& options) {
    auto loaded = require_config("Vesk is not configured. Run login and setup first.");
    if (!loaded) return fail(std::move(loaded.error()));
    auto& [path, config] = *loaded;
    if (auto ready = validate_config(config); !ready) return ready;

    // The override is passed beside the configuration, whose own port stays as loaded.
    std::uint16_t port = config.port;
    if (auto value = option_value(options, "--port")) {
        auto parsed = parse_unsigned<std::uint16_t>(*value);
        if (!parsed) return fail(std::move(parsed.error()));
        port = *parsed;
    }
    console::print_banner();
    return run_node(path, std::move(config), port);
}

}  // namespace vesk
