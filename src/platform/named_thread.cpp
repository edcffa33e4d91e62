/*
 * Runs a callable on a POSIX thread whose stack is mapped here, and unmaps that stack once the
 * thread has been joined. The start call maps guard page and stack, hands name and body to the new
 * thread in a heap object, and moves the mapping into the returned handle. The thread's entry
 * function frees that object when it returns. Moving a handle passes on the duty to join, so one
 * handle at a time answers for a thread and its stack.
 */
#include "platform/named_thread.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace vesk {

namespace {

constexpr std::size_t kMaxThreadNameBytes = 15;

// The whole name of the thread running now, while its body runs.
thread_local std::string_view current_thread_name;

struct ThreadStart {
    std::string name;
    std::move_only_function<void()> body;
};

// An exception leaving a thread would end the whole process; it is reported and the thread ends.
void report_escaped(const std::string& thread_name, std::string_view what) {
    log::warning("Vesk thread " + thread_name + " stopped: " + std::string(what));
}

void* thread_main(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    // pthread_setname_np rejects a name over 15 bytes instead of cutting it, hence the substr.
    pthread_setname_np(pthread_self(), start->name.substr(0, kMaxThreadNameBytes).c_str());
    // A view into start->name, which lives until this function returns, so the body can read it
    // throughout.
    current_thread_name = start->name;
    try {
        start->body();
    } catch (const std::exception& failure) {
        report_escaped(start->name, failure.what());
    } catch (...) {
        report_escaped(start->name, "unknown exception");
    }
    return nullptr;
}

// The guard page below and the stack above it, rounded to whole pages.
struct StackMapping {
    void* base = MAP_FAILED;
    std::size_t size = 0;
    std::size_t guard = 0;

    StackMapping(const StackMapping&) = delete;
    StackMapping& operator=(const StackMapping&) = delete;
    explicit StackMapping(std::size_t stack_size) {
        guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds the stack up to whole pages and adds the guard: with 4096-byte pages, 10000 bytes
        // become 3 pages, so size is 12288 + 4096 = 16384.
        size = guard + (stack_size + guard - 1) / guard * guard;
        base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if (base != MAP_FAILED && ::mprotect(base, guard, PROT_NONE) != 0) {
            // munmap may overwrite errno, and the caller reads it to report why mprotect failed.
            const int error = errno;
            release();
            errno = error;
        }
    }
    ~StackMapping() { release(); }
    void release() {
        if (base != MAP_FAILED) ::munmap(base, size);
        base = MAP_FAILED;
    }
};

}  // namespace

std::string_view NamedThread::current_name() {
    return current_thread_name.empty() ? "main" : current_thread_name;
}

Result<NamedThread> NamedThread::start(std::string_view name, std::size_t stack_size,
                                       std::move_only_function<void()> body) {
    StackMapping stack(stack_size);
    if (stack.base == MAP_FAILED) return fail(last_os_error());
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return fail(os_error_message(error));
    // Stacks grow down, so an overflow runs into the guard page at the low end. The address passed
    // is the lowest usable byte, just above it.
    int error = pthread_attr_setstack(&attributes, static_cast<char*>(stack.base) + stack.guard,
                                      stack.size - stack.guard);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body)});
    pthread_t handle{};
    if (error == 0) error = pthread_create(&handle, &attributes, thread_main, start.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) return fail(os_error_message(error));
    // Only after pthread_create succeeds; on the failure return above, the unique_ptr still frees
    // the object.
    start.release();  // the new thread owns it now
    // Leaves MAP_FAILED behind, so the destructor of `stack` does not unmap memory the thread is
    // running on.
    NamedThread thread(handle, std::exchange(stack.base, MAP_FAILED), stack.size);
    return thread;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      joinable_(std::exchange(other.joinable_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // Waits for the thread held so far, whose handle and mapping are overwritten next.
        join();
        handle_ = other.handle_;
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_size_ = std::exchange(other.mapping_size_, 0);
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

NamedThread::~NamedThread() {
    join();
}

void NamedThread::join() {
    if (!joinable_) return;
    joinable_ = false;
    if (pthread_equal(handle_, pthread_self())) {
        // Still running on that stack: nobody can unmap it, so it stays.
        pthread_detach(handle_);
        return;
    }
    // The thread uses its stack until it has ended, so the unmapping must follow the join.
    pthread_join(handle_, nullptr);
    ::munmap(mapping_, mapping_size_);
}

}  // namespace vesk
