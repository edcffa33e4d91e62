#pragma once

// Finding background nodes in the process table, for stopping them without systemd.

#include <filesystem>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace vesk {

// Whether process `pid`, as `proc_root` shows it, is a node of this user: its command line is
// "ostrel-vesk run" (by file name, or by the path `executable`) and it runs under this user's id.
bool is_node_process(const std::filesystem::path& proc_root, pid_t pid,
                     const std::filesystem::path& executable);

// Every process of `proc_root` that passes `is_node_process`.
std::vector<pid_t> find_node_processes(const std::filesystem::path& proc_root,
                                       const std::filesystem::path& executable);

// The positive process id that `text`, trimmed, holds in decimal.
std::optional<pid_t> parse_process_id(std::string_view text);

}  // namespace vesk
