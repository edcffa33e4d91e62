/*
 * Wraps text in terminal colour sequences, or returns it unchanged when standard output is not a
 * terminal.
 */
#include "platform/terminal_colour.hpp"

#include <unistd.h>

namespace vesk::terminal {

namespace {

std::string_view escape(Colour colour) {
    switch (colour) {
        case Colour::Accent:
            return "\x1b[38;5;116m";
        case Colour::Success:
            return "\x1b[38;5;78m";
        case Colour::Warning:
            return "\x1b[38;5;221m";
        case Colour::Error:
            return "\x1b[38;5;203m";
        case Colour::Dim:
            return "\x1b[2m";
    }
    return "";
}

}  // namespace

bool colours_enabled() {
    // Asked once, on the first call, and kept for the life of the process.
    static const bool enabled = isatty(STDOUT_FILENO) == 1;
    return enabled;
}

std::string paint(Colour colour, std::string_view text) {
    if (!colours_enabled()) return std::string(text);
    std::string out(escape(colour));
    out += text;
    // Resets all attributes, so painting inside painted text also ends the outer colour.
    out += "\x1b[0m";
    return out;
}

}  // namespace vesk::terminal
