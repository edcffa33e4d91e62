/*
 * Reports the node's state as text or, with `--json`, as a JSON object. Both printers take the
 * LocalStatus that `probe_local_status` gets for the loaded configuration; the text view adds the
 * name, port, directory and quotas from the configuration itself. Each builds its whole output
 * before writing it, and an offline node is still a successful report.
 */
#include <cstdio>

#include "cli/command_config.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/local_status.hpp"
#include "platform/sizes.hpp"
#include "platform/text.hpp"

namespace vesk {

namespace {

void print_json(const LocalStatus& status) {
    json::OrderedJson out = json::OrderedJson::object();
    out["online"] = status.online;
    out["usedBytes"] = status.used_bytes;
    out["privateUsedBytes"] = status.private_used_bytes;
    out["publicUsedBytes"] = status.public_used_bytes;
    // The key is set even when there is no message, so readers find the same five keys each time.
    out["message"] = json::value_or_null<json::OrderedJson>(status.message);
    const std::string text = json::dump_pretty(out) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_view(const Config& config, const LocalStatus& status) {
    using console::Colour;
    const auto usage = [](std::uint64_t used, std::uint64_t quota) {
        return format_size(used) + " / " + format_size(quota);
    };
    std::string text = console::paint(Colour::Accent, "Ostrel Vesk") + "  " +
                       (status.online ? console::paint(Colour::Success, "online")
                                      : console::paint(Colour::Warning, "offline")) +
                       "\n";
    text += "  Name       " + printable(config.device_name) + "\n";
    // The id is absent until one is recorded, and again after `sign_out` clears it.
    text += "  Node ID    " + printable(config.node_id.value_or("pending heartbeat")) + "\n";
    text += "  Endpoint   0.0.0.0:" + std::to_string(config.port) + "\n";
    text += "  Data       " + printable(config.data_dir.string()) + "\n";
    text += "  Used       " + usage(status.used_bytes, config.quota_bytes) + "\n";
    // Right after `setup` the whole quota stands in this row and the public row has a quota of
    // zero.
    text += "  Private    " + usage(status.private_used_bytes, config.private_quota_bytes) + "\n";
    text += "  Public     " + usage(status.public_used_bytes, config.public_quota_bytes) + "\n";
    if (status.message) text += "  Note       " + *status.message + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

Status status_command(const Arguments& options) {
    auto loaded = require_config("Vesk is not configured yet.");
    if (!loaded) return fail(std::move(loaded.error()));
    // This refers into `loaded`, which therefore has to outlive both printers.
    const Config& config = loaded->second;
    const LocalStatus status = probe_local_status(config);
    if (has_switch(options, "--json"))
        print_json(status);
    else
        print_view(config, status);
    // Neither printer flushes, so this one call serves both.
    std::fflush(stdout);
    return {};
}

}  // namespace vesk
