/*
 * Thin wrappers over glibc's `mallopt` and `malloc_trim`, whose results are ignored.
 */
#include "platform/allocator.hpp"

#include <malloc.h>

namespace vesk {

void use_one_allocator_arena() {
    ::mallopt(M_ARENA_MAX, 1);
}

void release_free_memory() {
    ::malloc_trim(0);
}

}  // namespace vesk
