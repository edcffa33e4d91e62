#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <pthread.h>

#include "platform/result.hpp"

namespace vesk {

// An operating-system thread with a chosen name and stack size. Linux keeps at most 15 bytes of a
// thread name, so longer names are cut there (the same cut `ps` and /proc show). An exception that
// leaves the body is caught at the thread's top and reported on stderr; it never ends the process.
class NamedThread {
  public:
    static Result<NamedThread> start(std::string_view name, std::size_t stack_size,
                                     std::move_only_function<void()> body);
    // Starts a thread that nobody waits for; it ends on its own.
    static Status start_detached(std::string_view name, std::size_t stack_size,
                                 std::move_only_function<void()> body);

    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    // Waits for a thread still running: its owner has to make it end first (a stop signal).
    ~NamedThread();

    void join();
    void detach();

  private:
    explicit NamedThread(pthread_t handle) : handle_(handle), joinable_(true) {}

    pthread_t handle_{};
    bool joinable_ = false;
};

}  // namespace vesk
