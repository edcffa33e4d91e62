#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace vesk {

struct ProcessOptions {
    bool capture_output = true;   // otherwise standard output is discarded
    bool keep_stderr = false;     // otherwise standard error is discarded
    bool inherit_stdin = false;   // otherwise standard input is /dev/null
};

struct ProcessOutput {
    int exit_status = -1;  // -1 when the program ended by a signal
    std::string output;    // captured standard output
    bool succeeded() const { return exit_status == 0; }
};

// Runs `program` (looked up on PATH) with `arguments` and waits for it. Fails only when the
// program could not be started; a non-zero exit is reported in the output.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                  const ProcessOptions& options = {});

}  // namespace vesk
