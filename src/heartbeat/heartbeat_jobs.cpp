#include "heartbeat/heartbeat_jobs.hpp"

#include "heartbeat/erase_jobs.hpp"
#include "state/node_state.hpp"

namespace vesk {

void apply_jobs(NodeState& state, const HeartbeatJobs& jobs) {
    // A poisoned lock skips the jobs; the coordinator repeats them while they stay unrecorded.
    if (state.stores.poisoned()) return;
    carry_out_jobs(guarded_store_locks(state.stores), jobs, state.reconciliation);
}

}  // namespace vesk
