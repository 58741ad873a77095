#include "SessionGuard.h"

#include <algorithm>

#include "Log.h"

namespace parcelwire {

SessionGuard& SessionGuard::Instance() {
    static SessionGuard guard;
    return guard;
}

void SessionGuard::SetClock(Now now) {
    std::lock_guard lock(lock_);
    now_ = std::move(now);
}

SessionGuard::Clock::time_point SessionGuard::Time() {
    std::lock_guard lock(lock_);
    return now_ ? now_() : Clock::now();
}

void SessionGuard::Refill(Bucket& b, Clock::time_point now) {
    double seconds = std::chrono::duration<double>(now - b.refilled).count();
    b.tokens = std::min(kBurst, b.tokens + seconds * kPerSecond);
    b.refilled = now;
    if (b.tokens >= kBurst) {
        b.logged = false;  // a burst has ended
    }
}

void SessionGuard::Prune(Clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        Refill(it->second, now);
        it = it->second.tokens >= kBurst ? buckets_.erase(it) : std::next(it);
    }
    // Still full of guessing addresses: the oldest buckets go first.
    while (buckets_.size() >= kAddresses) {
        auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](auto& a, auto& b) {
            return a.second.refilled < b.second.refilled;
        });
        buckets_.erase(oldest);
    }
}

std::optional<int32_t> SessionGuard::Check(const std::string& address,
                                           const std::function<std::optional<int32_t>()>& lookup) {
    auto now = Time();
    {
        std::lock_guard lock(lock_);
        auto it = buckets_.find(address);
        if (it != buckets_.end()) {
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
        std::lock_guard lock(lock_);
        auto it = buckets_.find(address);
        if (it == buckets_.end()) {
            if (buckets_.size() >= kAddresses) {
                Prune(now);
            }
            it = buckets_.emplace(address, Bucket{kBurst, now, false}).first;
        }
        Refill(it->second, now);
        it->second.tokens = std::max(0.0, it->second.tokens - 1);
    }
    return found;
}

void SessionGuard::Clear() {
    std::lock_guard lock(lock_);
    buckets_.clear();
}

}  // namespace parcelwire
