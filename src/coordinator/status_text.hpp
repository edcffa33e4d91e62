#pragma once

#include <string>

namespace vesk {

// A coordinator status as people read it: the number and its standard reason phrase, e.g.
// "503 Service Unavailable"; the number alone for a status without a registered phrase.
std::string status_text(long status);

}  // namespace vesk
