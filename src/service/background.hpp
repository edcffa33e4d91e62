#pragma once

// Running the node in the background without systemd: a detached `run` writing to the log file,
// found again through the pid file or the process table.

#include <filesystem>

#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace vesk {

// <XDG_STATE_HOME, else ~/.local/state>/ostrel/vesk.log
std::filesystem::path log_path();

// Starts `ostrel-vesk run` in the background and waits briefly (timed by `clock`) until it serves;
// fails when it is already running or when the new node ends at once (with the last line of its
// log).
Status background_start(const Clock& clock);

// Signals the background node of this user (the pid file's, else every one in the process table)
// and removes the pid file. Finding nothing to stop is not a failure.
void kill_background();

}  // namespace vesk
