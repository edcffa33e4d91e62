#pragma once

// A reader-writer lock that lets a waiting writer in before any reader that arrives after it.
// The standard shared mutex (a C library rwlock with default attributes) admits new readers for
// as long as one reader holds the lock, so overlapping readers keep a writer out for as long as
// they keep coming.
//
// The price: a thread must never take the shared lock twice. A writer arriving between the two
// would wait for the first, and the second for the writer.

#include <pthread.h>

#include <chrono>
#include <functional>

namespace vesk {

class WriterPreferringMutex {
  public:
    WriterPreferringMutex();
    ~WriterPreferringMutex();
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    // Also false while a writer waits: it would have to come first.
    bool try_lock_shared();
    void unlock_shared();

    // Every exclusive hold longer than `limit` is passed to `report` on the holder's thread,
    // right after it let go. Set before the lock is shared: it is read without synchronisation.
    using HoldReport = std::function<void(std::chrono::nanoseconds held)>;
    void report_holds_longer_than(std::chrono::nanoseconds limit, HoldReport report);

  private:
    pthread_rwlock_t rwlock_;
    std::chrono::nanoseconds report_limit_{};
    HoldReport report_;
    // Written and read only by the thread holding the lock exclusively.
    std::chrono::steady_clock::time_point held_since_{};
};

}  // namespace vesk
