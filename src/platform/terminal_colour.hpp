#pragma once

#include <string>
#include <string_view>

namespace vesk::terminal {

enum class Colour { Accent, Success, Warning, Error, Dim };

// Colours are used only when standard output is a terminal, whichever stream the text goes to.
bool colours_enabled();
std::string paint(Colour colour, std::string_view text);

}  // namespace vesk::terminal
