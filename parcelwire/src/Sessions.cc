/*
 * Keeps each session in two places that must agree: by user number in entries_, and by cookie in
 * the shards. Writers hold the table's lock across both changes, while lookups read one shard
 * only. A lookup during Replace may therefore find neither the old session nor the new one.
 */
#include "Sessions.h"

#include <functional>

namespace parcelwire {

SessionTable& SessionTable::Instance() {
    static SessionTable table;
    return table;
}

SessionTable::Shard& SessionTable::ShardOf(const std::string& cookie) const {
    return shards_[std::hash<std::string>{}(cookie) % kShards];
}

std::optional<int32_t> SessionTable::FindByCookie(const std::string& cookie) const {
    const Shard& shard = ShardOf(cookie);
    std::shared_lock lock(shard.lock);
    auto found = shard.byCookie.find(cookie);
    if (found == shard.byCookie.end() || found->second.empty()) {
        return std::nullopt;
    }
    // The map is ordered by number, so its first entry is the smallest.
    return found->second.begin()->first;
}

std::optional<int32_t> SessionTable::FindByNameAndCookie(const std::string& name,
                                                         const std::string& cookie) const {
    const Shard& shard = ShardOf(cookie);
    std::shared_lock lock(shard.lock);
    auto found = shard.byCookie.find(cookie);
    if (found == shard.byCookie.end()) {
        return std::nullopt;
    }
    for (const auto& [number, userName] : found->second) {
        if (userName == name) {
            return number;
        }
    }
    return std::nullopt;
}

// The caller holds lock_. The number's old cookie, read from entries_, leads to the shard to
// clean, so the entry itself is erased last.
void SessionTable::RemoveLocked(int32_t number) {
    auto old = entries_.find(number);
    if (old == entries_.end()) {
        return;
    }
    Shard& shard = ShardOf(old->second.cookie);
    {
        std::unique_lock lock(shard.lock);
        auto holders = shard.byCookie.find(old->second.cookie);
        if (holders != shard.byCookie.end()) {
            holders->second.erase(number);
            if (holders->second.empty()) {
                shard.byCookie.erase(holders);
            }
        }
    }
    entries_.erase(old);
}

void SessionTable::Replace(int32_t number, SessionEntry entry) {
    std::lock_guard lock(lock_);
    // The old entry must go first: emplace below would not overwrite it, and its cookie would go
    // on working.
    RemoveLocked(number);
    Shard& shard = ShardOf(entry.cookie);
    {
        std::unique_lock shardLock(shard.lock);
        shard.byCookie[entry.cookie][number] = entry.userName;
    }
    // Moved only now, as the shard's copy above still needed the cookie and name.
    entries_.emplace(number, std::move(entry));
}

void SessionTable::Remove(int32_t number) {
    std::lock_guard lock(lock_);
    RemoveLocked(number);
}

void SessionTable::Clear() {
    std::lock_guard lock(lock_);
    for (Shard& shard : shards_) {
        std::unique_lock shardLock(shard.lock);
        shard.byCookie.clear();
    }
    entries_.clear();
}

}  // namespace parcelwire
