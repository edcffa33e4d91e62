#pragma once

// Directories whose content belongs to this account alone, such as the data directory: other
// accounts on the machine must not be able to list or read what clients stored there.

#include <filesystem>

#include "platform/result.hpp"

namespace vesk {

// Creates `path` with mode 0700 and its missing parents as usual (0777 before the umask). An
// existing directory is left as it is.
Status create_private_directory(const std::filesystem::path& path);

// Removes the group and world permission bits of the existing directory `path`. True when it had
// any, so the caller can say so.
Result<bool> restrict_to_owner(const std::filesystem::path& path);

}  // namespace vesk
