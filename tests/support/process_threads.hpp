#pragma once

// The threads of a running process as /proc shows them: a test waits for one to end or to go to
// sleep again instead of guessing how long that takes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// The /proc entries of the threads of `process` called `name`, compared as the kernel keeps
// names: cut to 15 characters.
inline std::vector<std::filesystem::path> threads_named(pid_t process, std::string_view name) {
    const std::string_view kept = name.substr(0, 15);
    std::vector<std::filesystem::path> threads;
    std::error_code gone;  // the process may end meanwhile
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", gone)) {
        std::ifstream comm(task.path() / "comm");
        std::string found;
        if (std::getline(comm, found) && found == kept) threads.push_back(task.path());
    }
    return threads;
}

// How often the thread has given up the processor of its own accord: each wait for a lock, a
// condition, a timer or a poll that had to sleep counts one.
inline std::uint64_t voluntary_sleeps(const std::filesystem::path& thread) {
    std::ifstream status(thread / "status");
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(kField)) return std::stoull(line.substr(kField.size()));
    return 0;
}

}  // namespace vesk::test
