#include "platform/named_thread.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace vesk {

namespace {

constexpr std::size_t kMaxThreadNameBytes = 15;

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
    pthread_setname_np(pthread_self(), start->name.c_str());
    try {
        start->body();
    } catch (const std::exception& failure) {
        report_escaped(start->name, failure.what());
    } catch (...) {
        report_escaped(start->name, "unknown exception");
    }
    return nullptr;
}

Result<pthread_t> spawn(std::string_view name, std::size_t stack_size,
                        std::move_only_function<void()> body, bool detached) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return fail(os_error_message(error));
    int error = pthread_attr_setstacksize(&attributes, stack_size);
    if (error == 0 && detached)
        error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto start = std::make_unique<ThreadStart>(
        ThreadStart{std::string(name.substr(0, kMaxThreadNameBytes)), std::move(body)});
    pthread_t handle{};
    if (error == 0) error = pthread_create(&handle, &attributes, thread_main, start.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) return fail(os_error_message(error));
    start.release();  // the new thread owns it now
    return handle;
}

}  // namespace

Result<NamedThread> NamedThread::start(std::string_view name, std::size_t stack_size,
                                       std::move_only_function<void()> body) {
    auto handle = spawn(name, stack_size, std::move(body), false);
    if (!handle) return fail(std::move(handle.error()));
    return NamedThread(*handle);
}

Status NamedThread::start_detached(std::string_view name, std::size_t stack_size,
                                   std::move_only_function<void()> body) {
    auto handle = spawn(name, stack_size, std::move(body), true);
    if (!handle) return fail(std::move(handle.error()));
    return {};
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

NamedThread::~NamedThread() {
    join();
}

void NamedThread::join() {
    if (joinable_) pthread_join(handle_, nullptr);
    joinable_ = false;
}

void NamedThread::detach() {
    if (joinable_) pthread_detach(handle_);
    joinable_ = false;
}

}  // namespace vesk
