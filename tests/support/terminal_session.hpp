#pragma once

// Runs the real binary on a pseudo-terminal, as a person at a terminal would: standard input,
// output and error are the terminal, and the test types and reads through its other side.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/vesk_process.hpp"

namespace vesk::testing {

class TerminalSession {
  public:
    TerminalSession(const TestHome& home, const std::vector<std::string>& arguments);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Reads until the screen output holds `text`; false on timeout.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until the terminal's echo is switched `on` (or off); false on timeout.
    bool wait_for_echo(bool on, std::chrono::milliseconds timeout);
    bool echo_is_on() const;
    // Sends keystrokes as a keyboard would ("\r" for Enter).
    void type(const std::string& keys);
    // Waits for the program to end, collecting the rest of its output; -1 on timeout or signal.
    int wait(std::chrono::milliseconds timeout);

    // Everything the terminal showed so far (the line discipline turns "\n" into "\r\n").
    const std::string& output() const { return output_; }

  private:
    void read_available(int wait_ms);

    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string output_;
};

}  // namespace vesk::testing
