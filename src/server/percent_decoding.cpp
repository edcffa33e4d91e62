/*
 * Decodes in a single pass from left to right, sending escaped and literal bytes through the same
 * UTF-8 widening. Decoded text is not scanned again, so "%2541" becomes "%41" and not "A".
 */
#include "server/percent_decoding.hpp"

#include <cstdint>

namespace vesk {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_code_point(std::string& out, std::uint8_t byte) {
    if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
    } else {
        // Two bytes cover 0x80 to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // The length test comes first, so a cut-off "%4" at the end stays literal and nothing past
        // the view is read.
        if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 &&
            hex_value(text[at + 2]) >= 0) {
            append_code_point(out, static_cast<std::uint8_t>(hex_value(text[at + 1]) * 16 +
                                                             hex_value(text[at + 2])));
            at += 3;
        } else {
            append_code_point(out, static_cast<std::uint8_t>(text[at]));
            ++at;
        }
    }
    return out;
}

}  // namespace vesk
