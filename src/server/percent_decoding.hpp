#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Decodes %XX escapes (either case). A "%" without two hexadecimal digits after it stays as it
// is, and "+" stays a plus sign. Every resulting byte becomes the character with that code
// point, written as UTF-8, so ASCII input decodes to itself and byte 0xE9 becomes "é".
std::string percent_decode(std::string_view text);

}  // namespace vesk
