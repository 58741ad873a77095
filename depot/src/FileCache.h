// Open files kept for chunked reading, so a transfer does not reopen its
// file for every chunk.
//
// Entries are keyed by the whole path, so two paths never share one. The
// cache holds at most capacity() open files (kCapacity unless the host lowers it), closing the
// least recently used one first, and reopens a file whose identity (device, inode, size,
// modification time) changed since it was opened, so a file replaced under
// the same name is served with its new content. The identity is taken again
// (stat) only after something changed in the folders of the cached files
// (they are watched; see platform/change_watch.h), and at least once a
// second; a transfer's chunks otherwise cost no look-up of their path.
//
// The cache may be used from any thread: its table is guarded by its own
// lock, held only to find or open a file, and each handle shares ownership
// of its descriptor, so a read in progress never sees its file closed by
// another thread.
//
// A thread that serves requests in rounds (platform/request_round.h) keeps
// what it opened in the current round on its own (up to kFrontFiles files):
// the other requests of the round for the same path take neither the lock
// nor a look at the watch, and their handles share a count of the thread's
// own, so the threads serving one popular file never write to one shared
// place per request. A thread keeps no descriptor open by itself: what it
// keeps goes with the last handle it gave out.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "depot/depot_export.h"
#include "platform/change_watch.h"
#include "platform/fd.h"

namespace depot {

class DEPOT_EXPORT FileCache {
  public:
    static constexpr std::size_t kCapacity = 64;
    // The most files a thread keeps at hand for its current round.
    static constexpr std::size_t kFrontFiles = 4;

    struct Handle {
        std::shared_ptr<const platform::UniqueFd> file;
        std::uint64_t size = 0;
        // Tells this file from any other that has been at its path: its
        // device, inode, size and modification time folded into one number
        // (never 0).
        std::uint64_t identity = 0;
        int fd() const { return file ? file->Get() : -1; }
    };

    FileCache();
    ~FileCache();
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    // The open regular file at `path` and its current size; fd -1 when it is
    // missing, not a regular file or cannot be opened.
    Handle Open(const std::string& path);

    // The most files kept open; a host that must fit them into its
    // descriptor limit lowers it (at least 1). Files beyond it close at
    // once (those being read stay open until their reads end).
    void SetCapacity(std::size_t files);
    std::size_t capacity() {
        std::lock_guard lock(lock_);
        return capacity_;
    }

    std::size_t open_count() {
        std::lock_guard lock(lock_);
        return entries_.size();
    }

    // The process-wide cache.
    static FileCache& Instance();

  private:
    struct Entry {
        std::string path;
        std::shared_ptr<const platform::UniqueFd> file;
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec mtime;
        std::string folder;     // watched while the entry lives
        std::uint64_t checked;  // the check generation its identity was taken in
    };
    using List = std::list<Entry>;

    void Drop(List::iterator it);
    Handle OpenShared(const std::string& path);

    std::mutex lock_;
    List entries_;  // most recently used first
    std::unordered_map<std::string, List::iterator> index_;
    platform::ChangeWatch watch_;
    std::uint64_t generation_ = 1;
    std::size_t capacity_ = kCapacity;  // advanced whenever the watch reports a change
};

}  // namespace depot
