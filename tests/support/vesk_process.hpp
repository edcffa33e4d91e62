#pragma once

// Drives the real ostrel-vesk binary from tests: a throwaway home with its own XDG directories,
// one-shot commands with captured output, and long-running processes that are always reaped.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vesk::testing {

// A temporary HOME with XDG directories inside it; removed on destruction.
class TestHome {
  public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config_file() const;  // where the binary looks by default
    std::filesystem::path data_dir() const;     // the default data directory
    std::filesystem::path runtime_dir() const;
    // Variables every child gets on top of PATH; tests may add or override entries.
    std::map<std::string, std::string> environment;

  private:
    std::filesystem::path root_;
};

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the binary to completion (killed after `timeout`) with `input` on standard input.
CommandResult run_vesk(const TestHome& home, const std::vector<std::string>& arguments,
                       const std::string& input = "",
                       std::chrono::milliseconds timeout = std::chrono::minutes(2));

// A child process that is killed and reaped when this object goes away.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output until a line containing `marker` arrives; returns that line.
    std::string wait_for_line(const std::string& marker, std::chrono::milliseconds timeout);
    // The same for standard error.
    std::string wait_for_error_line(const std::string& marker, std::chrono::milliseconds timeout);
    // Waits for the process to end by itself; returns its exit code, or -1 on timeout/signal.
    int wait(std::chrono::milliseconds timeout);
    std::string collected_output() const { return output_; }
    std::string collected_errors();

  private:
    std::string wait_for(const std::string ChildProcess::*collected, const std::string& marker,
                         std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string output_;
    std::string errors_;
    bool reaped_ = false;
};

// Starts `ostrel-vesk run` with the home's environment.
ChildProcess start_vesk(const TestHome& home, const std::vector<std::string>& arguments);

// A TCP port on loopback that was free a moment ago.
unsigned short free_port();

}  // namespace vesk::testing
