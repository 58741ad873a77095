// Limits failed session checks per client address, so that cookies cannot be
// guessed at the rate the server answers requests.
//
// Each address has a bucket of kBurst checks that refills at kPerSecond. A
// failed check takes one; while the bucket is empty every check of that
// address fails without looking at the table (a right cookie cannot be told
// from a wrong one), and the address is logged once per burst. Guessing the
// six random characters of one account's cookie (63^6 values) at kPerSecond
// takes about a hundred years per address.
#pragma once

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
    void Refill(Bucket& b, Clock::time_point now);
    void Prune(Clock::time_point now);

    Clock::time_point Time();

    std::mutex lock_;
    std::unordered_map<std::string, Bucket> buckets_;
    Now now_;
};

}  // namespace parcelwire
