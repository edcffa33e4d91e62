#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vesk {

// The operating system's own words for an error number, e.g. "No such file or directory".
std::string os_error_text(int error_number);
// The same with the number, e.g. "No such file or directory (os error 2)".
std::string os_error_message(int error_number);
std::string os_error_message(const std::error_code& error);
// The message for the current errno.
std::string last_os_error();

// Whether a message made by `os_error_message` (alone or at the end of a longer text) says that
// the file system had no room: no space left, or the account's disk quota used up. Failures
// travel as their messages, so this is where their kind is told apart again.
bool reports_full_disk(std::string_view message);

}  // namespace vesk
