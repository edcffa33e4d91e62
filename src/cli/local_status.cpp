/*
 * Measures both payload stores and probes the configured port. The two checks are independent:
 * stores that fail to open leave the sizes at zero, and the port is still probed.
 */
#include "cli/local_status.hpp"

#include "platform/loopback_probe.hpp"
#include "platform/numbers.hpp"
#include "storage/file_tree.hpp"
#include "storage/payload_store.hpp"

namespace vesk {

LocalStatus probe_local_status(const Config& config) {
    LocalStatus status;
    if (auto stores = open_stores(config.data_dir, {.private_bytes = config.private_quota_bytes,
                                                    .public_bytes = config.public_quota_bytes})) {
        auto private_used = stored_size(stores->private_store.root);
        auto public_used = stored_size(stores->public_store.root);
        status.private_used_bytes = private_used.value_or(0);
        status.public_used_bytes = public_used.value_or(0);
        // The total is set only when both sizes are known. If the public one fails, the private
        // size is still reported but the total stays 0.
        if (private_used && public_used) status.used_bytes = saturating_add(*private_used, *public_used);
    }
    status.online = loopback_listener_reachable(config.port);
    if (!status.online) status.message = "The local listener is not reachable.";
    return status;
}

}  // namespace vesk
