#pragma once

// Where the calling thread's stack lies, and whether an address is still mapped, for tests that
// check what an ended thread leaves behind.

#include <pthread.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vesk::test {

// The lowest address of the calling thread's stack.
inline std::uintptr_t stack_of_this_thread() {
    pthread_attr_t attributes;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    pthread_attr_getstack(&attributes, &address, &size);
    pthread_attr_destroy(&attributes);
    return reinterpret_cast<std::uintptr_t>(address);
}

// Whether any mapping of this process holds `address`.
inline bool is_mapped(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t dash = line.find('-');
        const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
        if (start <= address && address < end) return true;
    }
    return false;
}

}  // namespace vesk::test
