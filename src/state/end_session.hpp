#pragma once

#include <filesystem>

namespace vesk {

struct NodeState;

// Signs the node out and makes it stop, for when the coordinator has revoked its session (a 401
// heartbeat reply, or a revocation message on the live session watch):
//   1. clears `token`, `user` and `nodeId` in the configuration, and in the file at
//      `config_path` while that still holds the session that ended (a failed save prints "Could
//      not persist the signed-out state: <reason>" and the node stops anyway; with a poisoned
//      configuration lock nothing is changed or saved);
//   2. prints "The Ostrel session was revoked. Vesk stopped; run 'ostrel-vesk login' to sign in
//      again.";
//   3. asks the node to stop: the accept loops end and `run` returns.
// Call it without holding any lock of the node state. Any thread may call it, more than once:
// a later run finds the session already ended and leaves the file alone.
void end_session(const std::filesystem::path& config_path, NodeState& state);

}  // namespace vesk
