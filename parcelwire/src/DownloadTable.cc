/*
 * Remembers, for each download key, the file identity it began with and when it was last used.
 * Start overwrites that identity. Continues consults the calling thread's list for the current
 * round first, then asks ContinuesShared, which creates, refreshes or compares the shard's entry.
 * Only positive answers enter the thread's list, so a mismatch goes back to the shard each time.
 */
#include "DownloadTable.h"

#include <functional>
#include <utility>
#include <vector>

#include "platform/request_round.h"

namespace parcelwire {

namespace {

// What a thread serving requests in rounds found this round: the chunks of
// one client, or of many clients behind one address, reading one file take
// the shard's lock once per round and thread.
struct Seen {
    // The thread's list is shared by all tables, so answers count only for the table and round
    // recorded here.
    const DownloadTable* table = nullptr;
    std::uint64_t round = 0;
    std::vector<std::pair<std::string, uint64_t>> downloads;
};
thread_local Seen seen;

}  // namespace

DownloadTable& DownloadTable::Instance() {
    static DownloadTable table;
    return table;
}

// The zero bytes keep the parts apart: cookie "ab" with address "c" and cookie "a" with address
// "bc" give different keys.
std::string DownloadTable::Key(const std::string& cookie, const char* address,
                               const std::string& path) {
    std::string key;
    key.reserve(cookie.size() + path.size() + 24);
    key.append(cookie).append(1, '\0').append(address).append(1, '\0').append(path);
    return key;
}

DownloadTable::Shard& DownloadTable::ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
}

// The caller holds the shard's lock. Erasing from an unordered_map invalidates only the erased
// element's iterator, so `oldest` survives the later erasures.
void DownloadTable::Prune(Shard& shard, Clock::time_point now) {
    auto oldest = shard.entries.end();
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
        if (now - it->second.used > kIdleFor) {
            it = shard.entries.erase(it);
            continue;
        }
        if (oldest == shard.entries.end() || it->second.used < oldest->second.used) {
            oldest = it;
        }
        ++it;
    }
    if (shard.entries.size() >= kPerShard && oldest != shard.entries.end()) {
        shard.entries.erase(oldest);
    }
}

void DownloadTable::Start(const std::string& key, uint64_t identity) {
    // Otherwise this thread could still accept the previous identity from its list within the same
    // round.
    seen.downloads.clear();
    Shard& shard = ShardOf(key);
    auto now = Clock::now();
    std::lock_guard lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) {
        if (shard.entries.size() >= kPerShard) {
            Prune(shard, now);
        }
        shard.entries.emplace(key, Entry{identity, now});
        return;
    }
    it->second = Entry{identity, now};
}

bool DownloadTable::Continues(const std::string& key, uint64_t identity) {
    const std::uint64_t round = platform::RequestRound();
    if (round != 0) {
        if (seen.round != round || seen.table != this) {
            seen.downloads.clear();
            seen.round = round;
            seen.table = this;
        }
        for (const auto& [k, id] : seen.downloads) {
            if (id == identity && k == key) {
                return true;
            }
        }
    }
    bool continues = ContinuesShared(key, identity);
    if (round != 0 && continues && seen.downloads.size() < kSeenPerRound) {
        seen.downloads.emplace_back(key, identity);
    }
    return continues;
}

bool DownloadTable::ContinuesShared(const std::string& key, uint64_t identity) {
    Shard& shard = ShardOf(key);
    auto now = Clock::now();
    std::lock_guard lock(shard.lock);
    auto it = shard.entries.find(key);
    // An expired entry is overwritten in place, so only a new key can need room.
    if (it == shard.entries.end() || now - it->second.used > kIdleFor) {
        if (it == shard.entries.end() && shard.entries.size() >= kPerShard) {
            Prune(shard, now);
        }
        shard.entries[key] = Entry{identity, now};
        return true;
    }
    // A mismatch also refreshes the time, so a client that keeps asking stays refused until Start
    // or a long enough pause.
    it->second.used = now;
    return it->second.identity == identity;
}

void DownloadTable::Clear() {
    seen.downloads.clear();
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.lock);
        shard.entries.clear();
    }
}

}  // namespace parcelwire
