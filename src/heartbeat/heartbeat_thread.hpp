#pragma once

#include <memory>

#include "platform/named_thread.hpp"
#include "platform/result.hpp"

namespace vesk {

struct NodeState;

// Starts "ostrel-vesk-heartbeat": it reports to the coordinator at once and then after every
// interval, applies each reply (node id, device name, policy and quota split to the
// configuration and, as far as it is still this session's, to the configuration file, and to the
// stores; erase jobs and deletions; a requested disk quick test) and backs off after failures. It
// ends by itself when the configuration has no token, a lock it needs is poisoned, or the
// coordinator answers 401 (after `end_session`), and when the node is asked to stop.
Result<NamedThread> start_heartbeat_thread(std::shared_ptr<NodeState> state);

}  // namespace vesk
