// Chunked reading of stored files, their sizes and salted digests.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "FileCache.h"
#include "depot/Depot.h"
#include "platform/fd.h"
#include "platform/profile.h"
#include "toolbelt/Toolbelt.h"

namespace {

// Paths without an extension are refused by the download and upload calls before a file is opened.
bool HasExtension(const std::wstring& path) {
    std::wstring ext;
    TavelUtil::FS::GetExtFromPath(path, ext);
    return !ext.empty();
}

// Gives 0 for success and 1 for failure, and sets *read only on success. An offset at or past the
// end is a failure, not an empty read.
long ReadChunk(const std::wstring& path, unsigned char* buffer, long* read, long offset,
               long length) {
    if (!HasExtension(path) || buffer == nullptr || read == nullptr || offset < 0) {
        return 1;
    }
    depot::FileCache::Handle file = depot::FileCache::Instance().Open(platform::PathFromWide(path));
    if (file.fd() < 0 || length <= 0 || static_cast<std::uint64_t>(offset) >= file.size) {
        return 1;
    }
    // Cut to what the file still holds: size 100, offset 90 and length 50 ask for 10 bytes. The
    // check above keeps the subtraction from wrapping.
    std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(length),
                                                 file.size - static_cast<std::uint64_t>(offset));
    ssize_t got = platform::PReadFull(file.fd(), buffer, want, static_cast<off_t>(offset));
    if (got <= 0) {
        return 1;
    }
    *read = static_cast<long>(got);
    return 0;
}

}  // namespace

long GetDownloadInfo(std::wstring path, long* size, long* chunks, long offset, long header) {
    try {
        if (!HasExtension(path) || size == nullptr || chunks == nullptr || offset < 0 ||
            header < 0 || header >= DEPOT_CHUNK_SIZE) {
            return 1;
        }
        depot::FileCache::Handle file =
            depot::FileCache::Instance().Open(platform::PathFromWide(path));
        // An offset equal to the size passes here and gives one chunk, although ReadChunk refuses
        // to read at that offset.
        if (file.fd() < 0 || file.size == 0 || file.size < static_cast<std::uint64_t>(offset)) {
            return 1;
        }
        long remaining = static_cast<long>(file.size) - offset;
        // The header takes its bytes out of each chunk. It is less than DEPOT_CHUNK_SIZE by the
        // check above, so payload is at least 1 and can be divided by.
        long payload = DEPOT_CHUNK_SIZE - header;
        *size = static_cast<long>(file.size);
        *chunks = remaining > payload ? remaining / payload + 1 : 1;
        return 0;
    } catch (...) {
        return 1;
    }
}

// Turns an exception from opening or reading into the failure result, so callers see only 0 or 1.
long GetDownloadBuffer(std::wstring path, unsigned char* buffer, long* read, long offset,
                       long length) {
    try {
        return ReadChunk(path, buffer, read, offset, length);
    } catch (...) {
        return 1;
    }
}

// Hands out the descriptor and a range instead of copying bytes. The length is cut at the end of
// the file as in ReadChunk, and span is written only once all checks have passed.
long GetDownloadSpan(std::wstring path, long offset, long length, DepotFileSpan& span) {
    try {
        if (!HasExtension(path) || offset < 0 || length <= 0) {
            return 1;
        }
        depot::FileCache::Handle file =
            depot::FileCache::Instance().Open(platform::PathFromWide(path));
        if (file.fd() < 0 || static_cast<std::uint64_t>(offset) >= file.size) {
            return 1;
        }
        span.length = static_cast<std::size_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(length), file.size - static_cast<std::uint64_t>(offset)));
        span.fd = file.fd();
        span.offset = offset;
        span.identity = file.identity;
        // Moved out last, after the descriptor, size and identity have been taken from the handle.
        span.owner = std::move(file.file);
        return 0;
    } catch (...) {
        return 1;
    }
}

long GetDownloadIdentity(std::wstring path, uint64_t& identity) {
    try {
        if (!HasExtension(path)) {
            return 1;
        }
        depot::FileCache::Handle file =
            depot::FileCache::Instance().Open(platform::PathFromWide(path));
        // An empty file has an identity too, whereas GetUploadFileSize treats it as a failure.
        if (file.fd() < 0) {
            return 1;
        }
        identity = file.identity;
        return 0;
    } catch (...) {
        return 1;
    }
}

// Acts on the same FileCache instance through which the calls above open their files.
void SetOpenFileCapacity(std::size_t files) {
    depot::FileCache::Instance().SetCapacity(files);
}

// Same reading as for downloads, with the same limits and results.
long GetUploadBuffer(std::wstring path, unsigned char* buffer, long* read, long offset,
                     long length) {
    return GetDownloadBuffer(std::move(path), buffer, read, offset, length);
}

long GetUploadFileSize(std::wstring path, long& size) {
    try {
        if (!HasExtension(path)) {
            return 1;
        }
        depot::FileCache::Handle file =
            depot::FileCache::Instance().Open(platform::PathFromWide(path));
        if (file.fd() < 0 || file.size == 0) {
            return 1;
        }
        size = static_cast<long>(file.size);
        return 0;
    } catch (...) {
        return 1;
    }
}

// digest needs room for 33 bytes: 32 characters and the terminating zero. Unlike the other calls,
// this one does not ask for an extension.
long GetFileMD5(std::wstring path, unsigned char* digest) {
    try {
        if (digest == nullptr) {
            return 1;
        }
        std::array<unsigned char, 16> salt{};
        std::string error;
        // Without a salt the call fails; no unsalted digest is given instead.
        if (!TavelUtil::GetDigestSalt(salt, error)) {
            return 1;
        }
        char out[33] = {};
        if (TavelUtil::_wMD5EncryptFile(path.c_str(), salt.data(), out) != 1) {
            return 1;
        }
        // Copied only after success, so a failure leaves the caller's buffer as it was.
        std::memcpy(digest, out, 33);
        return 0;
    } catch (...) {
        return 1;
    }
}
