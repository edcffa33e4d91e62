#pragma once

namespace vesk {

// Flushes standard output and standard error, then ends the process with `code` without running
// exit handlers or the destructors of static objects.
[[noreturn]] void exit_without_cleanup(int code);

}  // namespace vesk
