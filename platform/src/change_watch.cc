/*
 * Tells a polling caller whether anything may have changed in a set of folders, through one
 * inotify descriptor opened on first need. Watch and Unwatch count users per folder name; Changed
 * drains the queued events without blocking, retries folders that have no watch, and answers true
 * whenever a change cannot be ruled out. unwatched_ counts those folders, and lock_ guards all of
 * this state.
 */
#include "platform/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>

namespace platform {

ChangeWatch::ChangeWatch(std::uint32_t events, std::chrono::milliseconds maxAge)
    : events_(events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR), maxAge_(maxAge) {}

// Runs with lock_ held and leaves unwatched_ to the caller. Both callers pass a name already in
// folders_, so storing wd inserts nothing and cannot disturb the loop in Changed.
bool ChangeWatch::Arm(const std::string& folder) {
    if (!inotify_) {
        inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_) {
            return false;
        }
    }
    int wd = inotify_add_watch(inotify_.Get(), folder.c_str(), events_);
    if (wd < 0) {
        return false;
    }
    folders_[folder].wd = wd;
    return true;
}

void ChangeWatch::Watch(const std::string& folder) {
    std::lock_guard lock(lock_);
    Wanted& w = folders_[folder];
    if (w.count++ == 0 && !Arm(folder)) {
        ++unwatched_;
    }
    // Events cover only what happens after the watch exists, so the next Changed reports true for
    // what the folder already holds.
    pending_ = true;
}

void ChangeWatch::Unwatch(const std::string& folder) {
    std::lock_guard lock(lock_);
    auto it = folders_.find(folder);
    if (it == folders_.end() || --it->second.count > 0) {
        return;
    }
    int wd = it->second.wd;
    folders_.erase(it);
    if (wd < 0) {
        --unwatched_;
        return;
    }
    for (const auto& [name, other] : folders_) {
        if (other.wd == wd) {
            return;  // the same folder under another name
        }
    }
    inotify_rm_watch(inotify_.Get(), wd);
}

bool ChangeWatch::Changed() {
    std::lock_guard lock(lock_);
    bool changed = pending_;
    if (inotify_) {
        alignas(inotify_event) char events[4096];
        while (true) {
            ssize_t n = read(inotify_.Get(), events, sizeof events);
            if (n <= 0) {
                break;  // nothing queued (EAGAIN)
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->wd < 0) {
                    changed = true;  // the queue overflowed: anything may have changed
                }
                for (auto& [name, w] : folders_) {
                    if (w.wd != e->wd) {
                        continue;  // (the end of a folder no longer wanted)
                    }
                    changed = true;
                    if (e->mask & IN_IGNORED) {
                        // The folder went (deleted, or its file system unmounted).
                        w.wd = -1;
                        ++unwatched_;
                    }
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            // A read that left room for the largest event, here below 4096 - 16 - 255 - 1 = 3824
            // bytes, found nothing more queued.
            if (n < static_cast<ssize_t>(sizeof events - sizeof(inotify_event) - NAME_MAX - 1)) {
                break;  // the queue is drained
            }
        }
    }
    if (unwatched_ > 0) {
        // Set even when Arm succeeds below, which covers changes made while there was no watch.
        changed = true;
        for (auto& [name, w] : folders_) {
            if (w.wd < 0 && Arm(name)) {
                --unwatched_;
            }
        }
    }
    auto now = Clock::now();
    if (now - lastReported_ >= maxAge_) {
        changed = true;
    }
    if (changed) {
        lastReported_ = now;
        pending_ = false;
    }
    return changed;
}

}  // namespace platform
