// Uploads in progress: the open data file of each, keyed by its whole target
// path, so two uploads never share an entry. At most capacity() files
// stay open (kCapacity unless lowered); starting one more closes the upload left untouched longest
// (its client resumes with a new upload start).
//
// An upload belongs to the session that started (or last resumed) it, named
// by its cookie, never to a connection: any connection carrying that cookie
// feeds it. While it is active (a start or chunk within kActiveFor) and its
// session lives, a new upload of the same target (offset 0) is refused, so
// two clients of one session never mix their bytes; a resume at the saved
// offset takes it over from any connection or from a later session of the
// same user. Once idle for longer, or once its session has ended, the target
// may be started anew.
//
// This state is the process's own (lost when it ends, while the resume files
// stay). With the state in the database (ServiceState.h) uploads are kept in
// its tables instead, and this table stays empty. Guarded by the request lock; the writes of
// one upload are serialised by the upload's own lock, taken without the
// request lock (lock order: an upload's `writing`, then the request lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "parcelwire/parcelwire_export.h"
#include "platform/fd.h"

namespace parcelwire {

struct Upload {
    using Clock = std::chrono::steady_clock;

    platform::UniqueFd data;  // the ".dat" file, open for writing
    int32_t user = 0;
    std::string cookie;                 // the session that feeds it
    uint64_t announced = 0;             // the size the start announced
    std::atomic<uint64_t> received{0};  // bytes stored so far
    // Its last start or chunk (nanoseconds of Clock), read without the lock.
    std::atomic<int64_t> lastUsed{0};
    std::mutex writing;  // one chunk at a time
    // Set, under `writing`, when a later start took the target over: a chunk
    // that found this upload before then writes nothing.
    bool ended = false;
};

class PARCELWIRE_EXPORT UploadTable {
  public:
    using Clock = Upload::Clock;
    static constexpr std::size_t kCapacity = 256;
    static constexpr auto kActiveFor = std::chrono::minutes(1);

    static UploadTable& Instance();

    // The time uploads are dated by: the steady clock, or `now` (tests; an
    // empty function restores the steady clock).
    void SetClock(std::function<Clock::time_point()> now);
    Clock::time_point Now() const;
    void Touch(Upload& upload) const;
    // True while `upload` had a start or chunk within kActiveFor and its
    // cookie still names a session.
    bool Active(const Upload& upload) const;

    // The most uploads kept open (at least 1; fewer entries than before
    // are kept from the next insertion on).
    void SetCapacity(std::size_t uploads) { capacity_ = uploads < 1 ? 1 : uploads; }
    std::size_t capacity() const { return capacity_; }

    // Replaces any entry of `target` with `upload`.
    void Insert(const std::string& target, std::shared_ptr<Upload> upload);
    // The upload of `target`, or null.
    std::shared_ptr<Upload> Find(const std::string& target);
    // Removes the entry of `target` (its file closes with the last user).
    void Remove(const std::string& target);
    // Bytes announced but not yet stored by `user`'s active uploads, leaving
    // out the upload of `except`.
    uint64_t Reserved(int32_t user, const std::string& except) const;
    void Clear();
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::shared_ptr<Upload> upload;
        std::list<std::string>::iterator age;
    };
    std::map<std::string, Entry> entries_;
    std::list<std::string> ages_;  // most recently used first
    std::function<Clock::time_point()> now_;
    std::size_t capacity_ = kCapacity;
};

}  // namespace parcelwire
