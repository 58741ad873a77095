// The session table: which user a login cookie belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "parcelwire/parcelwire_export.h"

namespace parcelwire {

// The first account number handed out; sessions of smaller numbers are refused.
constexpr int32_t kFirstUserNumber = 187906;

struct SessionEntry {
    std::string userName;  // at most 20 bytes
    std::string cookie;    // the cookie given at login, as zero-terminated text
};

// One entry per user number; a new login replaces the old entry.
//
// Every request that carries a cookie looks it up, from any network thread,
// so lookups share nothing: the cookies are spread over shards by their
// hash, each with its own reader-writer lock, and a lookup takes only its
// cookie's shard for reading. Logins and logouts (rare, and slow anyway for
// the password hash) also take the table's lock, which keeps the entries
// by number; lock order: the table's, then a shard's.
class PARCELWIRE_EXPORT SessionTable {
  public:
    static SessionTable& Instance();

    // The smallest user number whose session has the cookie `cookie`.
    std::optional<int32_t> FindByCookie(const std::string& cookie) const;
    std::optional<int32_t> FindByNameAndCookie(const std::string& name,
                                               const std::string& cookie) const;
    void Replace(int32_t number, SessionEntry entry);
    void Remove(int32_t number);
    void Clear();

  private:
    static constexpr std::size_t kShards = 64;
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        // cookie -> the user numbers holding it, with their user names
        std::unordered_map<std::string, std::map<int32_t, std::string>> byCookie;
    };
    Shard& ShardOf(const std::string& cookie) const;
    void RemoveLocked(int32_t number);

    std::mutex lock_;
    std::map<int32_t, SessionEntry> entries_;
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace parcelwire
