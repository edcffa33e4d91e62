#pragma once

#include <string_view>

namespace vesk {

// Whether the text of a WebSocket text frame is the coordinator's revocation notice: a JSON
// object whose member "type" is exactly the string "session-revoked". Anything else, including
// text that is not JSON or a duplicated member, is not.
bool is_revocation_message(std::string_view text);

}  // namespace vesk
