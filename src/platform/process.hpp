#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/result.hpp"

namespace vesk {

struct ProcessOptions {
    enum class ErrorStream { Discard, Inherit, Capture };

    bool capture_output = true;  // otherwise standard output is discarded
    ErrorStream errors = ErrorStream::Discard;
    bool inherit_stdin = false;  // otherwise standard input is /dev/null
};

struct ProcessOutput {
    int exit_status = -1;  // -1 when the program ended by a signal
    std::string output;    // captured standard output
    std::string errors;    // captured standard error, kept apart from the output
    bool succeeded() const { return exit_status == 0; }
};

// Runs `program` (looked up on PATH) with `arguments` and waits for it. Fails only when the
// program could not be started; a non-zero exit is reported in the output.
Result<ProcessOutput> run_process(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const ProcessOptions& options = {});

// Starts `program` with `arguments` and returns its process id without waiting for it. Standard
// input is the null device; standard output and standard error go to the two descriptors, which
// the child receives as its own. The child keeps this process's environment, working directory,
// session and process group.
Result<pid_t> start_process(const std::string& program, const std::vector<std::string>& arguments,
                            int output_fd, int error_fd);

}  // namespace vesk
