/*
 * Turns a verification answer into a grant, or into nothing as soon as one check on it fails.
 */
#include "coordinator/grant.hpp"

namespace vesk {

std::optional<Grant> grant_from_verification(const VerifyResponse& answer, std::int64_t now) {
    // An expiry equal to `now` is already too late: 100 at `now` 100 yields no grant.
    if (!answer.authorized || !answer.expires_at || *answer.expires_at <= now) return std::nullopt;
    if (!answer.username || answer.username->empty()) return std::nullopt;
    return Grant{*answer.username,          *answer.expires_at, answer.is_owner,
                 answer.public_reservation, answer.room,        answer.storage_move};
}

}  // namespace vesk
