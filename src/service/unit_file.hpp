#pragma once

// The systemd user unit that runs the node: where it lives and its exact text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vesk {

inline constexpr std::string_view kUnitName = "ostrel-vesk.service";

// <XDG_CONFIG_HOME, else ~/.config>/systemd/user/ostrel-vesk.service
std::filesystem::path unit_path();

// The unit that runs `executable` with `run`, passing `config_override` on as OSTREL_VESK_CONFIG
// when present. Fails when either holds a control character, which no unit line can carry, or
// the executable's path a single quote or a backslash, which systemd does not read in a program
// path.
Result<std::string> unit_text(const std::filesystem::path& executable,
                              const std::optional<std::string>& config_override);

// Replaces the unit at `path` whole, through "<path>.tmp" flushed before the rename, so systemd
// never reads half a unit. Mode 0644 less the umask: the user's manager runs what the unit says,
// so nobody else may write it, whatever the umask allows.
Status write_unit_file(const std::filesystem::path& path, std::string_view text);

}  // namespace vesk
