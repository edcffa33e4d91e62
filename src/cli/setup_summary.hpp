/*
 * Declares the printer of the summary shown once `setup` has saved.
 */
#pragma once

#include "config/config.hpp"

namespace vesk {

void print_setup_summary(const Config& config);

}  // namespace vesk
