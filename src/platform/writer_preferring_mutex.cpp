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
}

bool WriterPreferringMutex::try_lock() {
    return acquired(::pthread_rwlock_trywrlock(&rwlock_), "pthread_rwlock_trywrlock");
}

void WriterPreferringMutex::unlock() {
    ::pthread_rwlock_unlock(&rwlock_);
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
