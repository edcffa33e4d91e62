#pragma once

// How the C library's allocator keeps memory in a long-running node with bursts of threads.

namespace vesk {

// Makes every thread allocate from the one main heap. By default each new thread may get an
// arena of its own (up to eight per core), and an arena other than the main one never gives its
// top back to the system, so a burst of connection workers left a few hundred KiB per arena
// behind for good. Thread caches keep small allocations off the shared lock. Call it before the
// first thread starts.
void use_one_allocator_arena();

// Hands the pages the allocator holds free back to the system: the top of the heap and whole
// free pages inside it. It walks the free lists under the allocator's lock, so it is for the
// moment work has ended, not for a busy path.
void release_free_memory();

}  // namespace vesk
