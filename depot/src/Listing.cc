// Folder listings, their listing files in the gallery folder, and the
// directory buffer sent to clients.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "depot/Depot.h"
#include "platform/coding.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "toolbelt/Toolbelt.h"

namespace {

// Listings share the gallery folder's scratch file: one is built at a time.
std::mutex listingLock;

struct Listing {
    std::vector<FILE_INFO> entries;
    std::string digest;  // 32 hexadecimal digits, empty when the listing has none
};

// The gallery folder, holding one listing file per distinct listing.
std::string GalleryFolder() {
    return platform::PathFromWide(TavelUtil::FS::GetModulePath()) + "GalleryFile/";
}

// Names of a folder: "." and ".." first, then the others in byte order (the
// order a user sees on the classroom computers).
std::vector<std::string> ReadNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        int ra = rank(a);
        int rb = rank(b);
        return ra != rb ? ra < rb : a < b;
    });
    return names;
}

// The listing of a folder. It has a digest only when its listing file could
// be made; a listing without a digest counts no entry.
Listing BuildListing(const std::wstring& folderWide) {
    Listing listing;
    std::string folder = platform::PathFromWide(folderWide);
    if (folder.empty()) {
        return listing;
    }
    std::vector<std::string> names = ReadNames(folder);
    if (names.empty()) {
        return listing;
    }
    std::string text;
    for (const std::string& n : names) {
        if (!n.empty()) {
            text += platform::Narrow(platform::FromUtf8(n));
            text += "\r\n";
        }
    }
    std::array<unsigned char, 16> salt{};
    std::string error;
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        return listing;
    }
    char digest[33] = {};
    TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<unsigned int>(text.size()), salt.data(), digest);
    std::string gallery = GalleryFolder();
    if (!platform::MakeDirectories(gallery)) {
        return listing;
    }
    std::string listingFile = gallery + digest;
    if (!platform::PathExists(listingFile) && !platform::WriteFileAtomically(listingFile, text)) {
        return listing;
    }
    listing.digest.assign(digest, 32);
    std::string base = folder.back() == '/' ? folder : folder + "/";
    listing.entries.reserve(names.size());
    for (const std::string& n : names) {
        struct stat st;
        int32_t type = DEPOT_ENTRY_FOLDER;
        if (stat((base + n).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            type = DEPOT_ENTRY_FILE;
        }
        listing.entries.push_back(FILE_INFO{platform::FromUtf8(n), type});
    }
    return listing;
}

}  // namespace

long GetFilelist(std::wstring folder, std::vector<FILE_INFO>& out) {
    try {
        std::lock_guard lock(listingLock);
        out = BuildListing(folder).entries;
    } catch (...) {
        out.clear();
    }
    return 0;
}

long GetFileDirBuf(std::wstring folder, unsigned char** buffer, long* length, int* count,
                   unsigned char* digest) {
    if (length != nullptr) {
        *length = 0;
    }
    if (count != nullptr) {
        *count = 0;
    }
    if (digest != nullptr) {
        std::memset(digest, 0, 32);
    }
    try {
        std::lock_guard lock(listingLock);
        // Each listing is built afresh: names and types are those of the
        // folder now, even when another folder shares the same names.
        Listing listing = BuildListing(folder);
        if (listing.digest.empty() || listing.entries.empty()) {
            return 1;
        }
        if (digest != nullptr) {
            std::memcpy(digest, listing.digest.data(), 32);
        }
        std::vector<unsigned char> bytes;
        uint32_t index = 0;
        for (const FILE_INFO& e : listing.entries) {
            std::string name = platform::Narrow(e.name);
            if (name.size() > 0xFFFF) {
                name.resize(0xFFFF);
            }
            // 16-bit index, 16-bit type, 32-bit index, 16-bit name length, name.
            platform::PutFixed16(bytes, static_cast<uint16_t>(index));
            platform::PutFixed16(bytes, static_cast<uint16_t>(e.type));
            platform::PutFixed32(bytes, index);
            platform::PutFixed16(bytes, static_cast<uint16_t>(name.size()));
            platform::PutBytes(bytes, name);
            ++index;
        }
        if (bytes.empty() || buffer == nullptr) {
            return 1;
        }
        auto* out = new (std::nothrow) unsigned char[bytes.size()];
        if (out == nullptr) {
            return 1;
        }
        std::memcpy(out, bytes.data(), bytes.size());
        *buffer = out;
        if (length != nullptr) {
            *length = static_cast<long>(bytes.size());
        }
        if (count != nullptr) {
            *count = static_cast<int>(listing.entries.size());
        }
        return 0;
    } catch (...) {
        return 1;
    }
}
