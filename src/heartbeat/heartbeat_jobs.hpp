#pragma once

#include "heartbeat/heartbeat_response.hpp"

namespace vesk {

struct NodeState;

// Where the heartbeat hands over the erase jobs and deletions of each reply, to be carried out
// under the node state lock and recorded in the node's reconciliation record. Carrying them out
// is not built yet: for now nothing is deleted and nothing is recorded, so the coordinator keeps
// asking for the same work in later replies.
void apply_jobs(NodeState& state, const HeartbeatJobs& jobs);

}  // namespace vesk
