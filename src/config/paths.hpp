#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace vesk {

// The configuration file's path; its parent directory is created.
Result<std::filesystem::path> config_path();

std::filesystem::path default_data_dir();

// $<variable> when set (even empty), else $HOME/<home_relative>, else ./<home_relative>.
std::filesystem::path xdg_base(const char* variable, const std::filesystem::path& home_relative);

// The machine's host name from `hostname`, else $HOSTNAME, else "Linux".
std::string local_hostname();

}  // namespace vesk
