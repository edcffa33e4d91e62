#pragma once

#include <filesystem>

#include <unistd.h>

#include "platform/result.hpp"

namespace vesk {

// $XDG_RUNTIME_DIR/ostrel-vesk.pid, else the temporary directory's ostrel-vesk.pid.
std::filesystem::path pid_file_path();

// Writes a process id (this process's by default), in decimal and without a line end, replacing
// any old content. A symbolic link at `path` is refused, never followed.
Status write_pid_file(const std::filesystem::path& path, pid_t pid = getpid());

}  // namespace vesk
