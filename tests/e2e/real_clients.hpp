#pragma once

// Running the real clients of the end-to-end tests (Node.js scripts, curl) to their end.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/vesk_process.hpp"

namespace vesk::testing {

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end, within a bound; a program that hangs is killed and reported.
inline Finished run(const std::string& program, const std::vector<std::string>& arguments,
                    const TestHome& home,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    ChildProcess child(program, arguments, home.environment);
    Finished finished;
    finished.exit_code = child.wait(limit);
    finished.out = child.collected_output();
    finished.err = child.collected_errors();
    return finished;
}

inline std::string e2e_script(const std::string& name) {
    return (std::filesystem::path(E2E_DIRECTORY) / name).string();
}

}  // namespace vesk::testing
