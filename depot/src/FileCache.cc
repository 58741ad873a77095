#include "FileCache.h"

#include <fcntl.h>
#include <unistd.h>

namespace depot {

namespace {

bool SameIdentity(const struct stat& a, dev_t dev, ino_t ino, off_t size,
                  const struct timespec& mtime) {
    return a.st_dev == dev && a.st_ino == ino && a.st_size == size &&
           a.st_mtim.tv_sec == mtime.tv_sec && a.st_mtim.tv_nsec == mtime.tv_nsec;
}

}  // namespace

FileCache::~FileCache() = default;

FileCache& FileCache::Instance() {
    static FileCache cache;
    return cache;
}

void FileCache::Drop(List::iterator it) {
    index_.erase(it->path);
    entries_.erase(it);
}

FileCache::Handle FileCache::Open(const std::string& path) {
    struct stat st;
    bool present = !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::lock_guard lock(lock_);
    auto found = index_.find(path);
    if (found != index_.end()) {
        List::iterator it = found->second;
        if (present && SameIdentity(st, it->dev, it->ino, it->size, it->mtime)) {
            entries_.splice(entries_.begin(), entries_, it);
            return Handle{it->file, static_cast<std::uint64_t>(st.st_size)};
        }
        Drop(it);
    }
    if (!present) {
        return {};
    }
    auto file = std::make_shared<platform::UniqueFd>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file->Valid()) {
        return {};
    }
    struct stat opened;
    if (fstat(file->Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return {};
    }
    if (entries_.size() >= kCapacity) {
        Drop(std::prev(entries_.end()));
    }
    entries_.push_front(
        Entry{path, file, opened.st_dev, opened.st_ino, opened.st_size, opened.st_mtim});
    index_[path] = entries_.begin();
    return Handle{std::move(file), static_cast<std::uint64_t>(opened.st_size)};
}

}  // namespace depot
