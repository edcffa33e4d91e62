/*
 * Keeps grants by key until they expire; a lookup ignores expired entries but leaves them for the
 * next insertion to remove.
 */
#include "server/grant_cache.hpp"

#include <iterator>

namespace vesk {

std::optional<Grant> GrantCache::find(const std::string& key, std::int64_t now) const {
    auto entry = entries_.find(key);
    if (entry == entries_.end() || entry->second.expires_at <= now) return std::nullopt;
    return entry->second;
}

void GrantCache::insert(const std::string& key, Grant grant, std::int64_t now) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires_at <= now; });
    // Only live grants remain here, so a full cache gives one up, even if the key is already
    // stored.
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    entries_.insert_or_assign(key, std::move(grant));
}

}  // namespace vesk
