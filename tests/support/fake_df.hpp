#pragma once

// A fake `df` first on the PATH of a test home's commands, so free space is whatever a test says.

#include <cstdint>
#include <string>

#include "support/vesk_process.hpp"

namespace vesk::testing {

// `df` prints `output` as it is and records its arguments, one per line.
void install_fake_df(TestHome& home, const std::string& output);

// `df -Pk` output for one file system of `total_kib` blocks with `available_kib` free.
std::string df_output(std::uint64_t total_kib, std::uint64_t available_kib);

// The arguments of the last `df` run, one per line; empty when it never ran.
std::string fake_df_arguments(const TestHome& home);

}  // namespace vesk::testing
