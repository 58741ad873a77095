/*
 * Keeps uploads by target in a map paired with a recency list, newest at the front, and evicts
 * from the back when full. Each map entry stores its list position, so both containers must change
 * together. Touch feeds the time check in Active, which Reserved relies on, but does not affect
 * eviction order.
 */
#include "UploadTable.h"

#include "ServiceState.h"

namespace parcelwire {

UploadTable& UploadTable::Instance() {
    static UploadTable table;
    return table;
}

void UploadTable::SetClock(std::function<Clock::time_point()> now) {
    now_ = std::move(now);
}

UploadTable::Clock::time_point UploadTable::Now() const {
    return now_ ? now_() : Clock::now();
}

void UploadTable::Touch(Upload& upload) const {
    upload.lastUsed.store(Now().time_since_epoch().count());
}

bool UploadTable::Active(const Upload& upload) const {
    Clock::time_point last{Clock::duration(upload.lastUsed.load())};
    int32_t owner = 0;
    // The session must also still resolve to the upload's own user, so a recent timestamp alone is
    // not enough.
    return Now() - last < kActiveFor &&
           State().FindSession(upload.cookie, owner) == StateStatus::kOk && owner == upload.user;
}

void UploadTable::Insert(const std::string& target, std::shared_ptr<Upload> upload) {
    // Dropping an existing entry first matters because emplace would not overwrite it.
    Remove(target);
    while (!ages_.empty() && entries_.size() >= capacity_) {
        std::string oldest = ages_.back();
        Remove(oldest);
    }
    ages_.push_front(target);
    entries_.emplace(target, Entry{std::move(upload), ages_.begin()});
}

std::shared_ptr<Upload> UploadTable::Find(const std::string& target) {
    auto it = entries_.find(target);
    if (it == entries_.end()) {
        return nullptr;
    }
    // Splicing relinks the node without invalidating the stored iterator.
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it->second.upload;
}

void UploadTable::Remove(const std::string& target) {
    auto it = entries_.find(target);
    if (it == entries_.end()) {
        return;
    }
    ages_.erase(it->second.age);
    entries_.erase(it);
}

uint64_t UploadTable::Reserved(int32_t user, const std::string& except) const {
    uint64_t total = 0;
    for (const auto& [target, entry] : entries_) {
        const Upload& u = *entry.upload;
        if (target == except || u.user != user || !Active(u)) {
            continue;
        }
        uint64_t received = u.received.load();
        // Guards against unsigned wraparound: 100 announced with 30 received adds 70, with 120
        // received adds 0.
        total += u.announced > received ? u.announced - received : 0;
    }
    return total;
}

void UploadTable::Clear() {
    entries_.clear();
    ages_.clear();
}

}  // namespace parcelwire
