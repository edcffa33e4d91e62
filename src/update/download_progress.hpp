#pragma once

// The download's progress on one terminal line, rewritten in place. Nothing is written when
// standard error is not a terminal, so scripts and logs see only the command's own lines.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/clock.hpp"

namespace vesk {

class DownloadProgress {
  public:
    // Draws on `stream` only when it is a terminal, at most once per redraw interval of `clock`.
    explicit DownloadProgress(const Clock& clock, std::FILE* stream = stderr);
    ~DownloadProgress();
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    // `total` is 0 when the server did not announce the size.
    void update(std::uint64_t received, std::uint64_t total);
    // Removes the line, leaving the cursor at the start of an empty line.
    void clear();

  private:
    const Clock& clock_;
    std::FILE* stream_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
    std::string last_text_;
};

// "Downloading update: 1.5 MiB of 3.0 MiB (50%)", or without total and percent when unknown.
std::string progress_text(std::uint64_t received, std::uint64_t total);

}  // namespace vesk
