// Tells a cache whether anything in the folders it draws on may have changed
// since it last looked, so that it can skip checking (stat) what it holds.
//
// Built on inotify. The kernel queues a change's event before the system
// call that made the change returns, so a check made after a change always
// sees it: a file renamed over a cached one, a settings file rewritten, a
// log file deleted are noticed by the very next check, as a stat would.
//
// A check reports a change (so the caller looks again) whenever the watch
// cannot tell: while a wanted folder cannot be watched (missing, deleted,
// no watch or descriptor left), after the event queue overflowed, and at
// least once every `maxAge`, which bounds how long a change the watch does
// not see (a folder above a watched one renamed) goes unnoticed.
//
// Thread-safe: checks are serialised by the watch's own lock.
#pragma once

#include "platform/platform_export.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/fd.h"

namespace platform {

class PLATFORM_EXPORT ChangeWatch {
  public:
    // `events` is an inotify event mask (IN_CREATE, IN_MODIFY, ...); the
    // folder's own deletion or move is always watched.
    ChangeWatch(std::uint32_t events, std::chrono::milliseconds maxAge);
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Adds `folder` to the folders watched (counted: each Watch needs its
    // Unwatch). The next check reports a change.
    void Watch(const std::string& folder);
    void Unwatch(const std::string& folder);

    // True when something in a watched folder may have changed since the
    // last check that returned true (or since the watch began).
    bool Changed();
    // Makes the next check report a change (the caller could not act on the
    // one it was told of).
    void Invalidate() {
        std::lock_guard lock(lock_);
        pending_ = true;
    }

  private:
    bool Arm(const std::string& folder);

    using Clock = std::chrono::steady_clock;
    const std::uint32_t events_;
    const std::chrono::milliseconds maxAge_;
    std::mutex lock_;
    UniqueFd inotify_;
    struct Wanted {
        unsigned count = 0;
        int wd = -1;  // -1: not watched now
    };
    std::map<std::string, Wanted> folders_;
    std::unordered_map<int, std::string> byWd_;
    unsigned unwatched_ = 0;  // wanted folders without a watch
    bool pending_ = true;     // a change seen but not yet reported
    Clock::time_point lastReported_{};
};

}  // namespace platform
