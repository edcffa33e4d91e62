/*
 * Flushes the C++ and C buffers by hand, because _Exit skips that.
 */
#include "platform/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vesk {

void exit_without_cleanup(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vesk
