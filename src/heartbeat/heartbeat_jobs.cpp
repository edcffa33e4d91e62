#include "heartbeat/heartbeat_jobs.hpp"

namespace vesk {

void apply_jobs(NodeState&, const HeartbeatJobs&) {}

}  // namespace vesk
