/*
 * Hands out shared handles to open regular files, looking first in a small per-thread list and
 * then in a locked table ordered by recent use. Open consults the thread's list only while a
 * request round is running; otherwise, or on a miss, OpenShared takes the lock and asks the watch
 * for changes. A generation number ties the two together: a reported change raises it, and each
 * entry is then checked with stat once before it is served again. Evicted files stay open until
 * their last handle goes.
 */
#include "FileCache.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <vector>

#include "platform/request_round.h"

namespace depot {

namespace {

// Size and nanosecond time are compared besides the inode, so a file rewritten in place counts as
// changed too.
bool SameIdentity(const struct stat& a, dev_t dev, ino_t ino, off_t size,
                  const struct timespec& mtime) {
    return a.st_dev == dev && a.st_ino == ino && a.st_size == size &&
           a.st_mtim.tv_sec == mtime.tv_sec && a.st_mtim.tv_nsec == mtime.tv_nsec;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    // FNV-1a over the value's bytes.
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xFF;
        h *= 1099511628211ULL;
    }
    return h;
}

std::uint64_t IdentityOf(dev_t dev, ino_t ino, off_t size, const struct timespec& mtime) {
    std::uint64_t h = 14695981039346656037ULL;
    h = Mix(h, static_cast<std::uint64_t>(dev));
    h = Mix(h, static_cast<std::uint64_t>(ino));
    h = Mix(h, static_cast<std::uint64_t>(size));
    h = Mix(h, static_cast<std::uint64_t>(mtime.tv_sec));
    h = Mix(h, static_cast<std::uint64_t>(mtime.tv_nsec));
    return h == 0 ? 1 : h;
}

}  // namespace

FileCache::FileCache()
    : watch_(IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                 IN_MOVED_TO,
             std::chrono::seconds(1)) {}

FileCache::~FileCache() = default;

FileCache& FileCache::Instance() {
    static FileCache cache;
    return cache;
}

// Call with the lock held. The index entry goes first because its key is read from the list node.
// Unwatch balances the Watch made when the entry was added.
void FileCache::Drop(List::iterator it) {
    watch_.Unwatch(it->folder);
    index_.erase(it->path);
    entries_.erase(it);
}

void FileCache::SetCapacity(std::size_t files) {
    std::lock_guard lock(lock_);
    capacity_ = files < 1 ? 1 : files;
    while (entries_.size() > capacity_) {
        Drop(std::prev(entries_.end()));
    }
}

FileCache::Handle FileCache::Open(const std::string& path) {
    const std::uint64_t round = platform::RequestRound();
    // Round 0 means no round is running, so there is nothing to bound how long a kept file may be
    // reused.
    if (round == 0) {
        return OpenShared(path);
    }
    using Holder = std::shared_ptr<const platform::UniqueFd>;
    struct Kept {
        const FileCache* cache;
        std::string path;
        // The holder of the table's handle that this round's handles share;
        // it goes (and with it this thread's claim on the descriptor) when
        // the last of them does.
        std::weak_ptr<Holder> holder;
        std::uint64_t size;
        std::uint64_t identity;
    };
    struct Front {
        std::uint64_t round = 0;
        std::vector<Kept> files;
    };
    // One list per thread serves every cache object, which is why each kept file also records its
    // cache.
    thread_local Front front;
    if (front.round != round) {
        front.files.clear();
        front.round = round;
    }
    for (auto it = front.files.begin(); it != front.files.end(); ++it) {
        if (it->cache != this || it->path != path) {
            continue;
        }
        if (std::shared_ptr<Holder> holder = it->holder.lock()) {
            // The handle points at the descriptor but counts on the holder, so copying it leaves
            // the table's count untouched.
            return Handle{Holder(holder, holder->get()), it->size, it->identity};
        }
        // The last handle of this round has gone, so the file is fetched from the table again and
        // kept anew. The loop must stop here, as erasing invalidates its iterator.
        front.files.erase(it);
        break;
    }
    Handle h = OpenShared(path);
    // Failed opens are not kept, so the next request tries again. With four files kept, a fifth
    // path is still served, but through the table each time.
    if (h.fd() >= 0 && front.files.size() < kFrontFiles) {
        // The handles given out this round share one count of this thread's,
        // not the table's own.
        auto holder = std::make_shared<Holder>(std::move(h.file));
        h.file = Holder(holder, holder->get());
        front.files.push_back(Kept{this, path, holder, h.size, h.identity});
    }
    return h;
}

FileCache::Handle FileCache::OpenShared(const std::string& path) {
    std::lock_guard lock(lock_);
    if (watch_.Changed()) {
        // Makes every entry stale at once without touching any. An entry checked at 1 no longer
        // matches generation 2; its next use runs stat and, if the identity holds, marks it 2.
        ++generation_;
    }
    auto found = index_.find(path);
    if (found != index_.end() && found->second->checked == generation_) {
        // Nothing changed in its folder since its identity was taken.
        List::iterator it = found->second;
        // Splicing moves the node to the front without invalidating the iterator that the index
        // holds.
        entries_.splice(entries_.begin(), entries_, it);
        return Handle{it->file, static_cast<std::uint64_t>(it->size),
                      IdentityOf(it->dev, it->ino, it->size, it->mtime)};
    }
    struct stat st;
    bool present = !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (found != index_.end()) {
        List::iterator it = found->second;
        if (present && SameIdentity(st, it->dev, it->ino, it->size, it->mtime)) {
            it->checked = generation_;
            entries_.splice(entries_.begin(), entries_, it);
            return Handle{it->file, static_cast<std::uint64_t>(st.st_size),
                          IdentityOf(it->dev, it->ino, it->size, it->mtime)};
        }
        // Reached when the file is missing or differs from the one opened; `found` is invalid from
        // here on.
        Drop(it);
    }
    if (!present) {
        return {};
    }
    // The folder is watched before the file is opened, so a change after
    // the open is always seen.
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    if (folder.empty()) {
        folder = ".";
    }
    watch_.Watch(folder);
    auto file = std::make_shared<platform::UniqueFd>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened;
    // The identity is taken from the descriptor, not from the earlier stat, because the path may
    // have been replaced between the two calls.
    if (!file->Valid() || fstat(file->Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        watch_.Unwatch(folder);
        return {};
    }
    // Room is made before inserting, so the table never exceeds its capacity: at 64 of 64, the
    // least recently used entry goes first.
    while (!entries_.empty() && entries_.size() >= capacity_) {
        Drop(std::prev(entries_.end()));
    }
    entries_.push_front(Entry{path, file, opened.st_dev, opened.st_ino, opened.st_size,
                              opened.st_mtim, folder, generation_});
    index_[path] = entries_.begin();
    return Handle{std::move(file), static_cast<std::uint64_t>(opened.st_size),
                  IdentityOf(opened.st_dev, opened.st_ino, opened.st_size, opened.st_mtim)};
}

}  // namespace depot
