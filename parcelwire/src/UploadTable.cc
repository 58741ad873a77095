#include "UploadTable.h"

#include <unistd.h>

namespace parcelwire {

UploadTable& UploadTable::Instance() {
    static UploadTable table;
    return table;
}

UploadTable::~UploadTable() {
    Clear();
}

void UploadTable::Insert(const std::string& target, int fd) {
    Remove(target);
    if (entries_.size() >= kCapacity) {
        std::string oldest = ages_.back();
        Remove(oldest);
    }
    ages_.push_front(target);
    entries_.emplace(target, Entry{fd, ages_.begin()});
}

int UploadTable::Find(const std::string& target) {
    auto it = entries_.find(target);
    if (it == entries_.end()) {
        return -1;
    }
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it->second.fd;
}

void UploadTable::Remove(const std::string& target) {
    auto it = entries_.find(target);
    if (it == entries_.end()) {
        return;
    }
    close(it->second.fd);
    ages_.erase(it->second.age);
    entries_.erase(it);
}

void UploadTable::Clear() {
    for (auto& [target, entry] : entries_) {
        close(entry.fd);
    }
    entries_.clear();
    ages_.clear();
}

}  // namespace parcelwire
