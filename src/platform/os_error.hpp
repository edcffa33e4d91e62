#pragma once

#include <string>
#include <system_error>

namespace vesk {

// The operating system's own words for an error number, e.g. "No such file or directory".
std::string os_error_text(int error_number);
// The same with the number, e.g. "No such file or directory (os error 2)".
std::string os_error_message(int error_number);
std::string os_error_message(const std::error_code& error);
// The message for the current errno.
std::string last_os_error();

}  // namespace vesk
