// Open files kept for chunked reading, so a transfer does not reopen its
// file for every chunk.
//
// Entries are keyed by the whole path, so two paths never share one. The
// cache holds at most kCapacity open files, closing the least recently used
// one first, and reopens a file whose identity (device, inode, size,
// modification time) changed since it was opened, so a file replaced under
// the same name is served with its new content.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "depot/depot_export.h"

namespace depot {

class DEPOT_EXPORT FileCache {
  public:
    static constexpr std::size_t kCapacity = 64;

    struct Handle {
        int fd = -1;
        std::uint64_t size = 0;
    };

    FileCache() = default;
    ~FileCache();
    FileCache(const FileCache&) = delete;
    FileCache& operator=(const FileCache&) = delete;

    // The open regular file at `path` and its current size; fd -1 when it is
    // missing, not a regular file or cannot be opened.
    Handle Open(const std::string& path);

    std::size_t open_count() const { return entries_.size(); }

    // The process-wide cache.
    static FileCache& Instance();

  private:
    struct Entry {
        std::string path;
        int fd;
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec mtime;
    };
    using List = std::list<Entry>;

    void Drop(List::iterator it);

    List entries_;  // most recently used first
    std::unordered_map<std::string, List::iterator> index_;
};

}  // namespace depot
