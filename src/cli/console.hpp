#pragma once

#include "platform/terminal_colour.hpp"

// The command line's own output. Its "✓", "!" and "✗" lines are the node's log lines
// (platform/log.hpp); the console adds the banner and the usage text.
namespace vesk::console {

using terminal::Colour;
using terminal::paint;

void print_banner();
void print_usage();

}  // namespace vesk::console
