#pragma once

// The lines the node writes about itself. Each is a mark, a blank and the message, written with
// one call so that lines of concurrent threads never interleave; the mark is coloured only when
// standard output is a terminal.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::log {

void success(std::string_view message);  // "✓ message" on standard output
void warning(std::string_view message);  // "! message" on standard error
void error(std::string_view message);    // "✗ message" on standard error

// While a capture lives, the lines of every thread are kept in it instead of being written, each
// as "<mark> <message>" without colour or newline. Captures nest: the newest one collects until it
// ends, then the one before it takes over again.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The lines kept so far, in the order they were logged.
    std::vector<std::string> lines() const;

  private:
    std::vector<std::string> lines_;  // guarded by the log's own lock
};

}  // namespace vesk::log
