#pragma once

// A fake `systemctl` first on the PATH of a test home's commands: it records every call and
// succeeds, unless a test makes one verb fail with an error text of its choosing.

#include <string>
#include <vector>

#include "support/vesk_process.hpp"

namespace vesk::testing {

// Installs the fake and sets DBUS_SESSION_BUS_ADDRESS, so that a user manager seems available.
void install_fake_systemctl(TestHome& home);

// The verb (the argument after "--user") then fails with exit status 1 and `errors` on
// standard error.
void fail_systemctl_verb(const TestHome& home, const std::string& verb, const std::string& errors);

// The calls so far, one line each: the arguments joined by spaces.
std::vector<std::string> systemctl_calls(const TestHome& home);

}  // namespace vesk::testing
