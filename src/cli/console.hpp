#pragma once

#include <string>
#include <string_view>

namespace vesk::console {

enum class Colour { Accent, Success, Warning, Error, Dim };

// Colours are used only when standard output is a terminal, whichever stream the text goes to.
bool colours_enabled();
std::string paint(Colour colour, std::string_view text);

// Control characters in a message are written as escapes: messages carry outside text.
void success(std::string_view message);  // "✓ message" on standard output
void warning(std::string_view message);  // "! message" on standard error
void error(std::string_view message);    // "✗ message" on standard error

void print_banner();
void print_usage();

}  // namespace vesk::console
