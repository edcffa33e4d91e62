#include "platform/writer_preferring_mutex.hpp"

#include <cerrno>
#include <system_error>

namespace vesk {

namespace {

// The lock calls fail only on misuse (a thread locking what it holds) or when the system runs
// out of resources; neither leaves anything a caller could do but give up, as the standard
// mutexes do.
void check(int error, const char* call) {
    if (error != 0) throw std::system_error(error, std::generic_category(), call);
}

bool acquired(int error, const char* call) {
    if (error == EBUSY) return false;
    check(error, call);
    return true;
}

}  // namespace

WriterPreferringMutex::WriterPreferringMutex() {
    pthread_rwlockattr_t attributes;
    check(::pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    // The only kind under which glibc makes readers wait behind a waiting writer; the plain
    // "prefer writer" kind is documented but behaves like the default.
    check(
        ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
    const int initialised = ::pthread_rwlock_init(&rwlock_, &attributes);
    ::pthread_rwlockattr_destroy(&attributes);
    check(initialised, "pthread_rwlock_init");
}

WriterPreferringMutex::~WriterPreferringMutex() {
    ::pthread_rwlock_destroy(&rwlock_);
}

void WriterPreferringMutex::lock() {
    check(::pthread_rwlock_wrlock(&rwlock_), "pthread_rwlock_wrlock");
    if (report_) held_since_ = std::chrono::steady_clock::now();
}

bool WriterPreferringMutex::try_lock() {
    if (!acquired(::pthread_rwlock_trywrlock(&rwlock_), "pthread_rwlock_trywrlock")) return false;
    if (report_) held_since_ = std::chrono::steady_clock::now();
    return true;
}

void WriterPreferringMutex::unlock() {
    if (!report_) {
        ::pthread_rwlock_unlock(&rwlock_);
        return;
    }
    const std::chrono::nanoseconds held = std::chrono::steady_clock::now() - held_since_;
    ::pthread_rwlock_unlock(&rwlock_);
    if (held <= report_limit_) return;
    // A release must never fail: a report that cannot be made is dropped.
    try {
        report_(held);
    } catch (...) {
    }
}

void WriterPreferringMutex::report_holds_longer_than(std::chrono::nanoseconds limit,
                                                     HoldReport report) {
    report_limit_ = limit;
    report_ = std::move(report);
}

void WriterPreferringMutex::lock_shared() {
    check(::pthread_rwlock_rdlock(&rwlock_), "pthread_rwlock_rdlock");
}

bool WriterPreferringMutex::try_lock_shared() {
    return acquired(::pthread_rwlock_tryrdlock(&rwlock_), "pthread_rwlock_tryrdlock");
}

void WriterPreferringMutex::unlock_shared() {
    ::pthread_rwlock_unlock(&rwlock_);
}

}  // namespace vesk
