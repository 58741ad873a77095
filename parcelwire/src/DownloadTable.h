// Downloads in progress: which file each one reads, so that a download is
// always one file's bytes. A download is named by its client (the session's
// cookie, empty for the public gallery, and the client's address) and the
// resolved path; it records the identity of the file (depot's
// DepotFileSpan::identity) that its start, or its first chunk seen, read.
// A chunk of a file whose identity has changed since then fails: the file at
// the path was replaced between two chunks. A new start of the path reads
// the new file.
//
// The wire keeps no download state, so an entry is only a guard: one idle
// for kIdleFor is forgotten (a later chunk is then taken as a first one).
// The table is split into kShards parts by key, each under its own lock, so
// the chunks of different downloads seldom wait for one another; a thread
// serving requests in rounds (platform/request_round.h) takes a download's
// lock once per round.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "parcelwire/parcelwire_export.h"

namespace parcelwire {

class PARCELWIRE_EXPORT DownloadTable {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kPerShard = 512;
    static constexpr auto kIdleFor = std::chrono::minutes(10);
    // The downloads a thread remembers for its current round.
    static constexpr std::size_t kSeenPerRound = 8;

    static DownloadTable& Instance();
    static std::string Key(const std::string& cookie, const char* address, const std::string& path);

    // A download of `key` starts on the file of `identity`.
    void Start(const std::string& key, uint64_t identity);
    // True when a chunk of the file of `identity` belongs to the download of
    // `key` (one not seen before starts with it).
    bool Continues(const std::string& key, uint64_t identity);
    void Clear();

  private:
    struct Entry {
        uint64_t identity = 0;
        Clock::time_point used;
    };
    struct Shard {
        std::mutex lock;
        std::unordered_map<std::string, Entry> entries;
    };
    Shard& ShardOf(const std::string& key);
    bool ContinuesShared(const std::string& key, uint64_t identity);
    // Makes room in a full shard: forgets idle entries, else the oldest.
    static void Prune(Shard& shard, Clock::time_point now);

    Shard shards_[kShards];
};

}  // namespace parcelwire
