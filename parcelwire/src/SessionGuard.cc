/*
 * Decides whether an address may have a session lookup run, by a token count that only failed
 * lookups lower. Check consults the bucket under its shard's lock, runs the lookup with no guard
 * lock held, then locks the shard again to charge a failure. Buckets are created on a first
 * failure, refilled from elapsed time whenever touched, and dropped by Prune or Clear.
 */
#include "SessionGuard.h"

#include <algorithm>

#include "Log.h"

namespace parcelwire {

SessionGuard& SessionGuard::Instance() {
    static SessionGuard guard;
    return guard;
}

void SessionGuard::SetClock(Now now) {
    std::lock_guard lock(clockLock_);
    testClock_.store(static_cast<bool>(now), std::memory_order_release);
    now_ = std::move(now);
}

SessionGuard::Clock::time_point SessionGuard::Time() {
    if (!testClock_.load(std::memory_order_acquire)) {
        return Clock::now();
    }
    std::lock_guard lock(clockLock_);
    // The function is tested again under the lock, since SetClock may have emptied it after the
    // flag was read.
    return now_ ? now_() : Clock::now();
}

SessionGuard::Shard& SessionGuard::ShardOf(const std::string& address) {
    return shards_[std::hash<std::string>{}(address) % kShards];
}

void SessionGuard::Refill(Bucket& b, Clock::time_point now) {
    double seconds = std::chrono::duration<double>(now - b.refilled).count();
    // From 18 tokens, half a second adds 5 and the cap leaves 20.
    b.tokens = std::min(kBurst, b.tokens + seconds * kPerSecond);
    b.refilled = now;
    if (b.tokens >= kBurst) {
        b.logged = false;  // a burst has ended
    }
}

// The caller holds the shard's lock. A full bucket tells no more than a missing one, so dropping
// it loses nothing. At most 63 of 4096 / 64 = 64 remain, leaving room for one more.
void SessionGuard::Prune(Shard& shard, Clock::time_point now) {
    auto& buckets = shard.buckets;
    for (auto it = buckets.begin(); it != buckets.end();) {
        Refill(it->second, now);
        it = it->second.tokens >= kBurst ? buckets.erase(it) : std::next(it);
    }
    // Still full of guessing addresses: the oldest buckets go first.
    while (buckets.size() >= kAddresses / kShards) {
        auto oldest = std::min_element(buckets.begin(), buckets.end(), [](auto& a, auto& b) {
            return a.second.refilled < b.second.refilled;
        });
        buckets.erase(oldest);
    }
}

std::optional<int32_t> SessionGuard::Check(const std::string& address,
                                           const std::function<std::optional<int32_t>()>& lookup) {
    auto now = Time();
    Shard& shard = ShardOf(address);
    {
        std::lock_guard lock(shard.lock);
        auto it = shard.buckets.find(address);
        if (it != shard.buckets.end()) {
            Bucket& b = it->second;
            Refill(b, now);
            if (b.tokens < 1) {
                if (!b.logged) {
                    b.logged = true;
                    PW_LOG_ERROR("too many failed session checks from:%s", address.c_str());
                }
                return std::nullopt;
            }
        }
    }
    std::optional<int32_t> found = lookup();
    if (!found) {
        std::lock_guard lock(shard.lock);
        // Searched afresh, because other threads may have added or pruned buckets during the
        // lookup.
        auto it = shard.buckets.find(address);
        if (it == shard.buckets.end()) {
            if (shard.buckets.size() >= kAddresses / kShards) {
                Prune(shard, now);
            }
            it = shard.buckets.emplace(address, Bucket{kBurst, now, false}).first;
        }
        Refill(it->second, now);
        // Checks running side by side may each charge a token, so the count stops at 0.
        it->second.tokens = std::max(0.0, it->second.tokens - 1);
    }
    return found;
}

void SessionGuard::Clear() {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.lock);
        shard.buckets.clear();
    }
}

}  // namespace parcelwire
