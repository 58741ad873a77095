// Limits failed session checks per client address, so that cookies cannot be
// guessed at the rate the server answers requests.
//
// Each address has a bucket of kBurst checks that refills at kPerSecond. A
// failed check takes one; while the bucket is empty every check of that
// address fails without looking at the table (a right cookie cannot be told
// from a wrong one), and the address is logged once per burst. Guessing the
// six random characters of one account's cookie (63^6 values) at kPerSecond
// takes about a hundred years per address.
//
// Every request with a cookie passes the guard, from any network thread, so
// the buckets are spread over shards by address, each with its own lock: a
// check takes only its address's shard, and an address that has failed no
// check finds no bucket there.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "parcelwire/parcelwire_export.h"

namespace parcelwire {

class PARCELWIRE_EXPORT SessionGuard {
  public:
    static constexpr double kBurst = 20;
    static constexpr double kPerSecond = 10;
    static constexpr std::size_t kAddresses = 4096;  // buckets kept at most

    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static SessionGuard& Instance();

    // The time the buckets fill by: the steady clock, or `now` (tests; an
    // empty function restores the steady clock).
    void SetClock(Now now);

    // Runs `lookup` for a request from `address` when its bucket allows a
    // check; a lookup that finds nothing takes one from the bucket.
    std::optional<int32_t> Check(const std::string& address,
                                 const std::function<std::optional<int32_t>()>& lookup);
    void Clear();

  private:
    struct Bucket {
        double tokens = kBurst;
        Clock::time_point refilled;
        bool logged = false;
    };
    static constexpr std::size_t kShards = 64;
    struct alignas(64) Shard {
        std::mutex lock;
        std::unordered_map<std::string, Bucket> buckets;  // kAddresses / kShards at most
    };
    static void Refill(Bucket& b, Clock::time_point now);
    static void Prune(Shard& shard, Clock::time_point now);
    Shard& ShardOf(const std::string& address);

    Clock::time_point Time();

    std::array<Shard, kShards> shards_;
    // The test's clock, when set: read under clockLock_ only then.
    std::atomic<bool> testClock_{false};
    std::mutex clockLock_;
    Now now_;
};

}  // namespace parcelwire
