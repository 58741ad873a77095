#include "UploadTable.h"

#include <sys/socket.h>

#include <cstring>

namespace parcelwire {

ConnectionId ConnectionId::Of(unsigned int socket) {
    ConnectionId id;
    id.socket = socket;
    socklen_t size = sizeof id.peer;
    id.known =
        getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&id.peer), &size) == 0 &&
        id.peer.sin_family == AF_INET;
    if (!id.known) {
        std::memset(&id.peer, 0, sizeof id.peer);
    }
    return id;
}

bool ConnectionId::SameAs(const ConnectionId& other) const {
    return socket == other.socket && known == other.known &&
           peer.sin_addr.s_addr == other.peer.sin_addr.s_addr &&
           peer.sin_port == other.peer.sin_port;
}

bool ConnectionId::Alive() const {
    return known && Of(socket).SameAs(*this);
}

UploadTable& UploadTable::Instance() {
    static UploadTable table;
    return table;
}

void UploadTable::Insert(const std::string& target, std::shared_ptr<Upload> upload) {
    Remove(target);
    if (entries_.size() >= kCapacity) {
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
        if (target == except || u.user != user || !u.owner.Alive()) {
            continue;
        }
        uint64_t received = u.received.load();
        total += u.announced > received ? u.announced - received : 0;
    }
    return total;
}

void UploadTable::Clear() {
    entries_.clear();
    ages_.clear();
}

}  // namespace parcelwire
