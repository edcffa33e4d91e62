#pragma once

// Storage ids that tests can count: a fixed 24-character prefix ("xxxxxxxx-xxxx-4xxx-8xxx-")
// followed by `n` in twelve digits, so that the ids of one prefix sort like their numbers and
// tests sharing a node keep theirs apart by prefix.

#include <cstdio>
#include <string>
#include <string_view>

namespace vesk::testing {

inline std::string numbered_id(std::string_view prefix, int n) {
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012d", n);
    return std::string(prefix) + digits;
}

}  // namespace vesk::testing
