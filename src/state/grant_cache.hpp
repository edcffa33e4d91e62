#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "coordinator/grant.hpp"

namespace vesk {

// Verified grants of context-free requests, so that a client fetching many files with one
// ticket costs the coordinator one call per grant lifetime. Expired entries are ignored by
// lookups and purged at the next insertion.
class GrantCache {
public:
    static constexpr std::size_t kCapacity = 1024;

    std::optional<Grant> find(const std::string& key, std::int64_t now) const;
    // Purges expired entries, then replaces the entry of `key`, or inserts it after dropping one
    // other entry when the cache is still full.
    void insert(const std::string& key, Grant grant, std::int64_t now);
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, Grant> entries_;
};

}  // namespace vesk
