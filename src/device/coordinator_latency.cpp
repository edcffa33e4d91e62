/*
 * Times a health request with two readings of one monotonic clock, the second taken by a callback
 * while the request runs. The wall clock only supplies the query value, so changing the system
 * time does not distort the result.
 */
#include "device/coordinator_latency.hpp"

#include <chrono>
#include <string>

#include "coordinator/answer.hpp"
#include "coordinator/client.hpp"
#include "platform/clock.hpp"

namespace vesk {

namespace {

std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
    // The cast drops the fraction: 12.9 ms is reported as 12.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (millis < 0) return 0;
    return static_cast<std::uint64_t>(millis);
}

}  // namespace

Result<std::uint64_t> measure_coordinator_latency(std::string_view api_origin,
                                                  std::chrono::milliseconds time_limit,
                                                  const Clock& clock) {
    // Makes every request unique, so that no cache on the way can answer it.
    const std::int64_t fresh = clock.now_millis();
    const auto started = clock.monotonic();
    // Starts equal to `started`, so the result is 0 should the callback not have run.
    auto head_arrived = started;

    auto client = https_client(time_limit);
    if (!client) return fail(std::move(client.error()));
    HttpRequest request;
    request.url = coordinator_url(api_origin, "/api/health?fresh=" + std::to_string(fresh));
    request.headers = {{"Cache-Control", "no-cache, no-store"}};
    // Captures locals by reference, so it must not run after this function has returned.
    request.head_arrived = [&] { head_arrived = clock.monotonic(); };
    auto response = client->send(request);
    if (!response) return fail(std::move(response.error()));
    if (!is_success_status(response->status)) return fail("Coordinator latency test failed.");
    return whole_millis(head_arrived - started);
}

}  // namespace vesk
