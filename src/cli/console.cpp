/*
 * Builds the banner and the usage text in memory, colours parts of them with `paint`, and writes
 * each to standard output in a single call followed by a flush.
 */
#include "cli/console.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/version.hpp"

namespace vesk::console {

namespace {

// Takes a string rather than a `char` because a box-drawing character is several bytes in UTF-8:
// 44 copies of "─" are 132 bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

}  // namespace

void print_banner() {
    std::string version(kVersion);
    // Pads a short version with spaces to 15 characters, so "1.4.2" gains ten. The `max` matters
    // for longer ones: a plain resize to 15 would cut them off.
    version.resize(std::max<std::size_t>(version.size(), 15), ' ');
    const std::string lines[] = {
        "  ╭" + repeat("─", 44) + "╮",
        "  │  Ostrel Vesk · Linux · " + version + " │",
        "  │  local-first storage host                 │",
        "  ╰" + repeat("─", 44) + "╯",
    };
    std::string text = "\n";
    // The line break is added after painting, so it stays outside the coloured text.
    for (const std::string& line : lines) text += paint(Colour::Accent, line) + "\n";
    text += "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output that does not go to a terminal is usually held in a buffer; without the flush the
    // banner could stay there while `run` goes on serving.
    std::fflush(stdout);
}

// This text is kept by hand, apart from the table that `dispatch` searches, so a new or renamed
// command has to be changed in both places.
void print_usage() {
    const auto heading = [](std::string_view text) { return paint(Colour::Accent, text) + "\n"; };
    std::string text;
    text += heading("USAGE");
    text += "  ostrel-vesk <command> [options]\n\n";
    text += heading("SETUP");
    text += "  login                  Sign in and save a protected local session\n";
    text += "  logout                 Remove the local session and keep stored payloads\n";
    text += "  setup                  Allocate total storage; client manages the split\n\n";
    text += heading("RUNNING");
    text += "  run                    Run directly in this terminal\n";
    text +=
        "  start                  Run in the background (systemd user service when available)\n";
    text += "  stop | restart         Stop or restart the background node\n";
    text += "  status [--json]         Show local status and storage usage\n";
    text += "  install-service         Install the user-level systemd unit\n";
    text += "  uninstall-service      Remove the user-level systemd unit\n\n";
    text += heading("MAINTENANCE");
    text += "  update                  Check for a SHA-256 verified release\n";
    text += "  update --apply          Download, verify and atomically install an update\n\n";
    text += heading("INFO");
    text += "  version                Print the node version\n\n";
    text += paint(Colour::Dim, "Examples:") + "\n";
    text += "  ostrel-vesk login\n";
    text += "  ostrel-vesk setup --quota 30GiB\n";
    text += "  ostrel-vesk start\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace vesk::console
