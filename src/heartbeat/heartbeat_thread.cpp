#include "heartbeat/heartbeat_thread.hpp"

#include <chrono>
#include <exception>
#include <optional>

#include "config/config_file.hpp"
#include "device/disk_quick_test.hpp"
#include "device/local_addresses.hpp"
#include "heartbeat/heartbeat_interval.hpp"
#include "heartbeat/heartbeat_jobs.hpp"
#include "heartbeat/send_heartbeat.hpp"
#include "platform/log.hpp"
#include "state/end_session.hpp"
#include "state/node_state.hpp"
#include "storage/payload_store.hpp"

namespace vesk {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kThreadName = "ostrel-vesk-heartbeat";
// The system's default for new threads; only the pages the thread touches are resident.
constexpr std::size_t kStackSize = 8 * 1024 * 1024;

// A slot's value; a poisoned slot counts as empty.
template <class T>
std::optional<T> slot_value(const Guarded<std::optional<T>>& slot) {
    auto value = slot.snapshot();
    return value ? *value : std::nullopt;
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
    const auto millis = std::chrono::duration_cast<milliseconds>(elapsed).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

StorageResult<StoredUsage> measure_usage(const PayloadStores& stores) {
    auto private_bytes = used_bytes(stores.private_store);
    if (!private_bytes) return std::unexpected(std::move(private_bytes.error()));
    auto public_bytes = used_bytes(stores.public_store);
    if (!public_bytes) return std::unexpected(std::move(public_bytes.error()));
    return StoredUsage{*private_bytes, *public_bytes};
}

class HeartbeatLoop {
  public:
    explicit HeartbeatLoop(std::shared_ptr<NodeState> state) : state_(std::move(state)) {}

    void run() {
        interval_ = initial_interval(state_->settings);
        while (auto sleep = cycle())
            if (state_->stop.wait_for(*sleep)) return;
    }

  private:
    // One report and its reply; the time to sleep before the next, or nothing when the thread
    // is to end.
    std::optional<milliseconds> cycle() {
        NodeState& state = *state_;
        auto snapshot = state.config.snapshot();
        if (!snapshot || !snapshot->token) return std::nullopt;

        // The node state lock is held only while the stores are measured: the exchange with the
        // coordinator may take up to its time limit, and every writer would wait for it. The
        // first measure after a start reads the whole store, and is done before the lock.
        if (const auto stores = state.stores.snapshot()) {
            prepare_store_figures(stores->private_store);
            prepare_store_figures(stores->public_store);
        }
        auto usage = state.stores.read(measure_usage);
        if (!usage) return std::nullopt;
        if (!*usage) return failed(usage->error().message());

        const std::optional<DiskTestResult> disk_test = slot_value(state.last_disk_test);
        const std::optional<std::uint64_t> latency = slot_value(state.last_coordinator_latency_ms);
        HeartbeatReport report =
            build_report(*snapshot, **usage, local_addresses(),
                         collect_metrics(snapshot->data_dir, latency, disk_test),
                         disk_test ? std::optional(disk_test->completed_at) : std::nullopt,
                         state.reconciliation.snapshot());

        const auto started = state.clock.monotonic();
        auto answer = send_heartbeat(report, snapshot->api_origin, *snapshot->token,
                                     state.settings.heartbeat_time_limit, state.stop.token());
        // An exchange abandoned because the node stops is no failure to report.
        if (state.stop.stop_requested()) return std::nullopt;
        if (!answer) return failed(answer.error());
        if (std::holds_alternative<SessionExpired>(*answer)) {
            end_session(state.config_file, state);
            return std::nullopt;
        }
        const auto elapsed = state.clock.monotonic() - started;
        return apply(std::get<HeartbeatResponse>(*answer), *snapshot, whole_millis(elapsed),
                     latency.has_value());
    }

    milliseconds failed(const std::string& message) {
        log::warning("Coordinator heartbeat failed: " + message);
        interval_ = interval_after_failure(interval_, state_->settings);
        return interval_;
    }

    std::optional<milliseconds> apply(const HeartbeatResponse& reply, const Config& snapshot,
                                      std::uint64_t latency_ms, bool latency_was_known) {
        NodeState& state = *state_;
        (void)state.last_coordinator_latency_ms.write(
            [&](std::optional<std::uint64_t>& slot) { slot = latency_ms; });
        // A reply that arrives after the session ended meanwhile (revoked over the live watch)
        // belongs to a session that is gone.
        bool session_still_open = false;
        (void)state.config.write([&](Config& config) {
            if (config.token != snapshot.token) return;
            session_still_open = true;
            apply_to_config(reply, config);
        });
        if (!session_still_open) return std::nullopt;
        // The file is shared with the commands, which may have changed it since the node started:
        // only the reply's keys change there. A failed save leaves the running node with the new
        // values all the same; a full disk is said once per spell, like a refused storage write.
        auto saved = update_config_file(state.config_file, [&](std::optional<Config>& file) {
            if (file) apply_to_config_file(reply, snapshot, *file);
            return Status{};
        });
        if (!saved && !state.disk_full.write_failed(saved.error()))
            log::warning("Could not save the configuration: " + saved.error());
        // Stores already holding more than a new quota keep their old one until the next start.
        (void)state.stores.write([&](PayloadStores& stores) {
            (void)set_quotas(stores, {.private_bytes = reply.spaces.private_space.quota_bytes,
                                      .public_bytes = reply.spaces.public_space.quota_bytes});
        });
        apply_jobs(state, reply.jobs);
        (void)state.config.read(
            [&](const Config& config) { (void)state.reconciliation.save(config.data_dir); });

        ReplyCycle cycle{.heartbeat_after_seconds = reply.heartbeat_after_seconds,
                         .quick_test_requested = reply.run_quick_test,
                         .latency_was_known = latency_was_known};
        if (reply.run_quick_test) {
            auto result = run_disk_quick_test(snapshot.data_dir, state.clock);
            if (result) {
                (void)state.last_disk_test.write(
                    [&](std::optional<DiskTestResult>& slot) { slot = *result; });
                cycle.quick_test_succeeded = true;
            } else {
                log::warning("Coordinator disk test failed: " + result.error());
            }
        }
        interval_ = interval_after_reply(cycle, state.settings);
        return interval_;
    }

    const std::shared_ptr<NodeState> state_;
    milliseconds interval_{};
};

}  // namespace

Result<NamedThread> start_heartbeat_thread(std::shared_ptr<NodeState> state) {
    auto thread = NamedThread::start(
        kThreadName, kStackSize, [loop = HeartbeatLoop(std::move(state))]() mutable {
            // Nothing may leave a thread's top; an unexpected failure ends the reports, not the
            // node.
            try {
                loop.run();
            } catch (const std::exception& error) {
                log::warning(std::string("Coordinator heartbeat stopped: ") + error.what());
            } catch (...) {
                log::warning("Coordinator heartbeat stopped.");
            }
        });
    if (!thread) return fail("heartbeat thread could not start");
    return thread;
}

}  // namespace vesk
