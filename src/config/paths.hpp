#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace vesk {

// The configuration file's path; its parent directory is created.
Result<std::filesystem::path> config_path();

std::filesystem::path default_data_dir();

// The machine's host name from `hostname`, else $HOSTNAME, else "Linux".
std::string local_hostname();

}  // namespace vesk
