#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace vesk {

// Times one uncached request to the coordinator's health endpoint on `clock`, from just before
// sending to the arrival of the answer's head, in whole milliseconds. Fails with the client's
// description, also when the exchange has not ended within `time_limit`, or "Coordinator latency
// test failed." when the coordinator answers outside 200-299.
Result<std::uint64_t> measure_coordinator_latency(std::string_view api_origin,
                                                  std::chrono::milliseconds time_limit,
                                                  const Clock& clock);

}  // namespace vesk
