// The session table: which user a login cookie belongs to.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "parcelwire/parcelwire_export.h"

namespace parcelwire {

// The first account number handed out; sessions of smaller numbers are refused.
constexpr int32_t kFirstUserNumber = 187906;

struct SessionEntry {
    std::string userName;  // at most 20 bytes
    std::string cookie;    // the cookie given at login, as zero-terminated text
};

// One entry per user number; a new login replaces the old entry. The table
// has its own lock, held for each call only, so lookups never wait for a
// request being handled.
class PARCELWIRE_EXPORT SessionTable {
  public:
    static SessionTable& Instance();

    // The user number of the first entry, in ascending number, whose cookie
    // equals `cookie`.
    std::optional<int32_t> FindByCookie(const std::string& cookie) const;
    std::optional<int32_t> FindByNameAndCookie(const std::string& name,
                                               const std::string& cookie) const;
    void Replace(int32_t number, SessionEntry entry);
    void Remove(int32_t number);
    void Clear();

  private:
    mutable std::mutex lock_;
    std::map<int32_t, SessionEntry> entries_;
};

}  // namespace parcelwire
