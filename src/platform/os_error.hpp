#pragma once

#include <expected>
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

// A failed system call, kept with its error number so that its kind is told by the number rather
// than by the words of its message.
struct OsError {
    int number = 0;

    std::string message() const { return os_error_message(number); }
    // No space left, or the account's disk quota used up.
    bool disk_full() const;
    bool operator==(const OsError&) const = default;
};

template <class T>
using OsResult = std::expected<T, OsError>;

using OsStatus = OsResult<void>;

// The failure of the system call that just set errno.
std::unexpected<OsError> last_os_failure();

}  // namespace vesk
