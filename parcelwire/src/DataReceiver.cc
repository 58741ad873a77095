#include "DataReceiver.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "platform/change_watch.h"
#include "platform/fd.h"
#include "platform/profile.h"
#include "platform/request_round.h"
#include "toolbelt/Toolbelt.h"

namespace parcelwire {

namespace {

constexpr wchar_t kDefaultGallery[] = L"/srv/Gallery1/Gallery";
constexpr wchar_t kDefaultPrivate[] = L"/srv/FTPrivate";

struct Cached {
    std::wstring file;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    DataReceiver value;
};

std::mutex cacheMutex;
Cached* cache = nullptr;
// Changes in the configuration's folder: while there are none, the cached
// value stands without a look at the file.
platform::ChangeWatch* folderWatch = nullptr;
std::string watchedFolder;

std::wstring Slashes(std::wstring value) {
    std::replace(value.begin(), value.end(), L'\\', L'/');
    return value;
}

}  // namespace

DataReceiver DataReceiver::Load() {
    // A thread serving requests in rounds looks once per round; the other
    // requests of the round take what it found (platform/request_round.h).
    struct Front {
        std::uint64_t round = 0;
        DataReceiver value;
    };
    thread_local Front front;
    const std::uint64_t round = platform::RequestRound();
    if (round != 0 && front.round == round) {
        return front.value;
    }
    DataReceiver value = LoadShared();
    if (round != 0) {
        front.value = value;
        front.round = round;
    }
    return value;
}

DataReceiver DataReceiver::LoadShared() {
    std::wstring file = TavelUtil::FS::GetModulePath() + L"Locale/ipconfig.ini";
    std::lock_guard<std::mutex> lock(cacheMutex);
    std::string folder = platform::PathFromWide(file.substr(0, file.find_last_of(L'/')));
    if (folderWatch == nullptr) {
        folderWatch = new platform::ChangeWatch(IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                                    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO,
                                                std::chrono::seconds(1));
    }
    if (folder != watchedFolder) {
        // Watched before the file is looked at, so no change falls between.
        if (!watchedFolder.empty()) {
            folderWatch->Unwatch(watchedFolder);
        }
        folderWatch->Watch(folder);
        watchedFolder = folder;
    }
    if (cache != nullptr && cache->file == file && !folderWatch->Changed()) {
        return cache->value;
    }
    struct stat st {};
    bool present = stat(platform::PathFromWide(file).c_str(), &st) == 0;
    if (cache != nullptr && cache->file == file && cache->present == present &&
        (!present || (cache->dev == st.st_dev && cache->ino == st.st_ino &&
                      cache->size == st.st_size && cache->mtime.tv_sec == st.st_mtim.tv_sec &&
                      cache->mtime.tv_nsec == st.st_mtim.tv_nsec))) {
        return cache->value;
    }
    DataReceiver r{kDefaultGallery, kDefaultPrivate};
    if (present) {
        // A file that is there but cannot be read now (the process is out of
        // descriptors) must not leave the defaults in the cache for good:
        // the last value read serves until it can be read again.
        platform::UniqueFd readable(
            open(platform::PathFromWide(file).c_str(), O_RDONLY | O_CLOEXEC));
        if (!readable) {
            folderWatch->Invalidate();
            return cache != nullptr && cache->file == file ? cache->value : r;
        }
    }
    if (present && TavelUtil::FS::IsFileExist(file)) {
        std::wstring gallery =
            TavelUtil::FS::GetProfileStringW(L"Root", L"RootPath", nullptr, file);
        std::wstring priv = TavelUtil::FS::GetProfileStringW(L"Root", L"UploadPath", nullptr, file);
        if (!gallery.empty()) {
            r.galleryRoot = Slashes(gallery);
        }
        if (!priv.empty()) {
            r.privateRoot = Slashes(priv);
        }
    }
    if (cache == nullptr) {
        cache = new Cached;
    }
    cache->file = file;
    cache->present = present;
    cache->dev = st.st_dev;
    cache->ino = st.st_ino;
    cache->size = st.st_size;
    cache->mtime = st.st_mtim;
    cache->value = r;
    return r;
}

}  // namespace parcelwire
