#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Decodes standard base64 (RFC 4648 alphabet) with canonical padding: the length is a multiple
// of four, "=" appears only as the last one or two characters, and the unused low bits of the
// last character are zero. Anything else gives no value.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vesk
