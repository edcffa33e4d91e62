#pragma once

// The node's word on its log that the disk is full, said once per spell: once a write has failed
// for want of room, later ones fail without a word until some write has succeeded again. A full
// disk refuses every write for as long as it lasts, and one line says that as well as thousands.

#include <atomic>
#include <string_view>

#include "platform/os_error.hpp"

namespace vesk {

class DiskFullNotice {
  public:
    // A write failed with `error`, the operating system's message. When it says the disk had no
    // room (`reports_full_disk`), logs the warning "The disk is full: <error>. Writes fail until
    // space is freed." unless this spell has been said already, and returns true; any other
    // failure is the caller's to report, and false is returned.
    bool write_failed(std::string_view error);
    // The same for a failed system call, told by its error number.
    bool write_failed(const OsError& error);
    // A write succeeded: the spell, if there was one, is over.
    void write_succeeded();

  private:
    void say_full(std::string_view error);

    std::atomic<bool> said_{false};
};

}  // namespace vesk
