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
//
// The stack is mapped here (with a guard page below it) and unmapped once the thread is joined.
// The C library would keep the stacks of ended threads cached, up to 40 MiB of them, each with
// its top pages still resident; after a burst of connections that was most of an idle node's
// private memory.
class NamedThread {
  public:
    static Result<NamedThread> start(std::string_view name, std::size_t stack_size,
                                     std::move_only_function<void()> body);
    // The whole name the running thread was started with, or "main" for a thread not started
    // here.
    static std::string_view current_name();

    // No thread: a place for one to be moved into.
    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    // Waits for a thread still running: its owner has to make it end first (a stop signal).
    ~NamedThread();

    // Waits for the thread to end and unmaps its stack. Called on the thread itself (its handle
    // dropped by its own last act), it leaves the thread to end alone and its stack mapped.
    void join();

  private:
    NamedThread(pthread_t handle, void* mapping, std::size_t mapping_size)
        : handle_(handle), mapping_(mapping), mapping_size_(mapping_size), joinable_(true) {}

    pthread_t handle_{};
    void* mapping_ = nullptr;  // the guard page and the stack
    std::size_t mapping_size_ = 0;
    bool joinable_ = false;
};

}  // namespace vesk
