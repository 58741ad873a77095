#include "Sessions.h"

namespace parcelwire {

SessionTable& SessionTable::Instance() {
    static SessionTable table;
    return table;
}

std::optional<int32_t> SessionTable::FindByCookie(const std::string& cookie) const {
    std::lock_guard lock(lock_);
    for (const auto& [number, entry] : entries_) {
        if (entry.cookie == cookie) {
            return number;
        }
    }
    return std::nullopt;
}

std::optional<int32_t> SessionTable::FindByNameAndCookie(const std::string& name,
                                                         const std::string& cookie) const {
    std::lock_guard lock(lock_);
    for (const auto& [number, entry] : entries_) {
        if (entry.cookie == cookie && entry.userName == name) {
            return number;
        }
    }
    return std::nullopt;
}

void SessionTable::Replace(int32_t number, SessionEntry entry) {
    std::lock_guard lock(lock_);
    entries_.erase(number);
    entries_.emplace(number, std::move(entry));
}

void SessionTable::Remove(int32_t number) {
    std::lock_guard lock(lock_);
    entries_.erase(number);
}

void SessionTable::Clear() {
    std::lock_guard lock(lock_);
    entries_.clear();
}

}  // namespace parcelwire
