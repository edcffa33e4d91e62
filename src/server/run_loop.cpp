#include "server/run_loop.hpp"

namespace vesk {

Status run_node(const std::filesystem::path&, Config, std::uint16_t) {
    return fail("The node run loop is not available in this build of Ostrel Vesk.");
}

}  // namespace vesk
