/*
 * Runs one measurement of the node per request and answers with its figures as JSON. The entry
 * point at the end admits the owner alone, then picks a helper by name; each helper measures
 * within the request, so the caller waits for it. The disk and latency results are also written to
 * the shared node state before the answer goes out. Figures that could not be determined are sent
 * as null where the source is optional, while a failed disk or latency run returns an error
 * without writing a response.
 */
#include "server/handlers/diagnostics_handlers.hpp"

#include <cstdint>

#include "device/battery.hpp"
#include "device/coordinator_latency.hpp"
#include "device/disk_quick_test.hpp"
#include "device/disk_space.hpp"
#include "device/memory.hpp"
#include "device/network.hpp"
#include "server/http_response.hpp"

namespace vesk {

namespace {

// Measurements change from one request to the next; no cache on the way may keep them.
HeaderList no_store() {
    return {{"Cache-Control", "no-store"}};
}

Status disk_test(RouteContext& context, HeaderList headers) {
    auto result = run_disk_quick_test(context.config.data_dir, context.state.clock);
    if (!result) return fail(std::move(result.error()));
    // Stored by copy, since the answer below still reads the result. If the shared state cannot be
    // written, the request fails although the test itself succeeded.
    auto stored = context.state.last_disk_test.write(
        [&](std::optional<DiskTestResult>& slot) { slot = *result; });
    if (!stored) return fail(std::move(stored.error()));
    return respond_json(context.request.response, 200,
                        json::Json{{"completedAt", result->completed_at},
                                   {"diskReadBps", result->read_bps},
                                   {"diskWriteBps", result->write_bps}},
                        std::move(headers));
}

Status memory(RouteContext& context, std::uint64_t started) {
    // Memory and free storage are read one after the other, so the figures are close in time but
    // not one atomic snapshot. The storage figure is for the disk that holds the data directory.
    const MemoryFigures figures = memory_figures();
    const DiskSpace space = disk_space(context.config.data_dir);
    return respond_json(context.request.response, 200,
                        json::Json{{"completedAt", started},
                                   {"memoryAvailableBytes", figures.available_bytes},
                                   {"memoryTotalBytes", figures.total_bytes},
                                   {"storageAvailableBytes", space.available_bytes}},
                        no_store());
}

// Percentage and charging state are optional independently of each other, so one may be null while
// the other has a value.
Status battery(RouteContext& context, std::uint64_t started) {
    const BatteryStatus status = battery_status();
    return respond_json(context.request.response, 200,
                        json::Json{{"batteryPercent", json::value_or_null(status.percent)},
                                   {"charging", json::value_or_null(status.charging)},
                                   {"completedAt", started}},
                        no_store());
}

// The status has a single speed, which is reported for both directions; they are not measured
// separately. Whether the network is metered is not determined, hence the constant null.
Status network(RouteContext& context, std::uint64_t started) {
    const NetworkStatus status = network_status();
    return respond_json(context.request.response, 200,
                        json::Json{{"completedAt", started},
                                   {"networkDownBps", json::value_or_null(status.speed_bps)},
                                   {"networkMetered", nullptr},
                                   {"networkType", network_type_name(status.type)},
                                   {"networkUpBps", json::value_or_null(status.speed_bps)}},
                        no_store());
}

Status latency(RouteContext& context, std::uint64_t started) {
    // The probe limit comes from the settings and is handed to the measurement along with the
    // clock.
    auto measured = measure_coordinator_latency(
        context.config.api_origin, context.state.settings.latency_probe_limit, context.state.clock);
    if (!measured) return fail(std::move(measured.error()));
    // A failed measurement has returned by now, so the last good latency stays in the shared
    // state.
    auto stored = context.state.last_coordinator_latency_ms.write(
        [&](std::optional<std::uint64_t>& slot) { slot = *measured; });
    if (!stored) return fail(std::move(stored.error()));
    return respond_json(context.request.response, 200,
                        json::Json{{"completedAt", started}, {"coordinatorLatencyMs", *measured}},
                        no_store());
}

}  // namespace

Status handle_diagnostics(RouteContext& context, std::string_view name) {
    if (!context.grant.is_owner)
        return respond_error(context.request.response, 403,
                             "This space is read-only for your account.");
    // Both names run the same test and store the same result; they differ only in the no-store
    // header, which "quick-test" goes without.
    if (name == "quick-test") return disk_test(context, {});
    if (name == "disk") return disk_test(context, no_store());
    // Read before the measurement runs and sent as completedAt by the four helpers below. The disk
    // test is dispatched earlier because it brings a time of its own.
    const auto started = static_cast<std::uint64_t>(context.state.clock.now_seconds());
    if (name == "memory") return memory(context, started);
    if (name == "battery") return battery(context, started);
    if (name == "network") return network(context, started);
    if (name == "latency") return latency(context, started);
    return respond_error(context.request.response, 404, "Diagnostic not found.");
}

}  // namespace vesk
