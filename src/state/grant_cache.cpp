#include "state/grant_cache.hpp"

#include <iterator>

namespace vesk {

std::optional<Grant> GrantCache::find(const std::string& key, std::int64_t now) const {
    auto entry = entries_.find(key);
    if (entry == entries_.end() || entry->second.expires_at <= now) return std::nullopt;
    return entry->second;
}

void GrantCache::insert(const std::string& key, Grant grant, std::int64_t now) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires_at <= now; });
    // A key already present is replaced in place; only a new key needs room.
    if (auto present = entries_.find(key); present != entries_.end()) {
        present->second = std::move(grant);
        return;
    }
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    entries_.emplace(key, std::move(grant));
}

}  // namespace vesk
