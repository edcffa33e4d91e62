#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace vesk {

// The absolute path of this program's file as the kernel reports it for the running process,
// with symbolic links resolved.
Result<std::filesystem::path> running_executable();

}  // namespace vesk
