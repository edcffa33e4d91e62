#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "config/node_settings.hpp"
#include "coordinator/client.hpp"
#include "device/disk_test_result.hpp"
#include "platform/clock.hpp"
#include "platform/disk_full_notice.hpp"
#include "platform/guarded.hpp"
#include "platform/stop_signal.hpp"
#include "state/grant_cache.hpp"
#include "state/shared_reconciliation.hpp"
#include "storage/payload_store.hpp"
#include "storage/upload_writers.hpp"
#include "voice/voice_relay.hpp"

namespace vesk {

// Everything the threads of a running node share. Lock order: configuration before stores;
// a measurement slot may be taken while the stores are held, never the reverse.
struct NodeState {
    NodeState(std::filesystem::path config_path, NodeSettings node_settings, Config initial_config,
              PayloadStores initial_stores, HttpClient client, Reconciliation initial_reconciliation,
              const Clock& node_clock = system_clock())
        : config_file(std::move(config_path)),
          settings(node_settings),
          clock(node_clock),
          coordinator_origin(initial_config.api_origin),
          coordinator(std::move(client)),
          config(std::move(initial_config)),
          stores(std::move(initial_stores)),
          reconciliation(std::move(initial_reconciliation)),
          voice_rooms(VoiceRooms(node_clock, node_settings.voice_peer_expiry)) {}

    const std::filesystem::path config_file;  // where a changed configuration is saved
    const NodeSettings settings;
    const Clock& clock;
    const std::string coordinator_origin;  // as it was when the node started
    const HttpClient coordinator;          // shared by every verification
    Guarded<GrantCache, std::mutex> grants;
    Guarded<Config> config;
    // The node state lock: read mode for readers of stored payloads, write mode for any change.
    Guarded<PayloadStores> stores;
    UploadWriters upload_writers;  // the PATCH requests receiving chunks right now
    Guarded<std::optional<DiskTestResult>> last_disk_test;
    Guarded<std::optional<std::uint64_t>> last_coordinator_latency_ms;
    SharedReconciliation reconciliation;
    Guarded<VoiceRooms, std::mutex> voice_rooms;  // one lock for the rooms of all spaces
    StopSignal stop;  // ends the accept loops and wakes every background thread
    DiskFullNotice disk_full;  // said once per spell of writes refused for want of room
    std::atomic<std::size_t> active_connections{0};
};

}  // namespace vesk
