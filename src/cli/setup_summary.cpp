/*
 * Prints the saved name, port, data directory and total quota as one block, built in memory,
 * written with a single call and then flushed. The split row is fixed text, since `setup` does not
 * decide the split.
 */
#include "cli/setup_summary.hpp"

#include <cstdio>

#include "cli/console.hpp"
#include "platform/sizes.hpp"
#include "platform/text.hpp"

namespace vesk {

void print_setup_summary(const Config& config) {
    std::string text = "\n" + console::paint(console::Colour::Accent, "Storage allocation") + "\n";
    text += "  Node       " + printable(config.device_name) + "\n";
    text += "  Port       " + std::to_string(config.port) + "\n";
    text += "  Data       " + printable(config.data_dir.string()) + "\n";
    text += "  Total      " + format_size(config.quota_bytes) + "\n";
    text += "  Split      Managed by Ostrel client after heartbeat\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace vesk
