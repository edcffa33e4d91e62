#pragma once

#include "heartbeat/heartbeat_response.hpp"

namespace vesk {

struct NodeState;

// Carries out the erase jobs and deletions of a reply, taking the node state lock in short batches
// (erase_jobs.hpp), and records them in the node's reconciliation record, which the heartbeat
// saves afterwards.
void apply_jobs(NodeState& state, const HeartbeatJobs& jobs);

}  // namespace vesk
