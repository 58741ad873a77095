// The system's salted digest texts and the file forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "digest/Digest.h"
#include "platform/text.h"

namespace {

// A file of this size or more is refused: its size no longer fits the
// 32-bit length the digests are defined over.
constexpr uint64_t kMaxFileSize = 0x80000000ull;

// The second pass of a salted digest: the salt goes into the context the
// first MD5Final left (state[0] cleared, count and buffer as they were).
void FinishSalted(MD5_CTX& context, const unsigned char* salt, char* out) {
    unsigned char digest[16];
    MD5Final(digest, &context);
    MD5Update(&context, salt, 16);
    MD5Final(digest, &context);
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    out[32] = '\0';
}

// Digests the file in pieces; the result is that of reading it whole.
int DigestFile(const std::string& path, const unsigned char* salt, char* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return MD5_FILE_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) >= kMaxFileSize) {
        close(fd);
        return MD5_FILE_FAILED;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    constexpr size_t kPiece = 1 << 20;
    std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kPiece]);
    if (!piece) {
        close(fd);
        return MD5_FILE_FAILED;
    }
    MD5_CTX context;
    MD5Init(&context);
    uint64_t total = 0;
    while (true) {
        ssize_t n = read(fd, piece.get(), kPiece);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return MD5_FILE_FAILED;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
        if (total > size) {
            break;  // grew while being read: not the file whose size we took
        }
        MD5Update(&context, piece.get(), static_cast<unsigned int>(n));
    }
    close(fd);
    if (total != size) {
        return MD5_FILE_FAILED;  // never the digest of part of a file
    }
    FinishSalted(context, salt, out);
    return 1;
}

}  // namespace

extern "C" {

int MD5EncryptStr(const unsigned char* data, unsigned int length, const unsigned char* salt,
                  char* out) {
    std::memset(out, 0, 4);
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    FinishSalted(context, salt, out);
    return 1;
}

unsigned char MD5EncryptChar(unsigned char c) {
    MD5_CTX context;
    unsigned char digest[16];
    MD5Init(&context);
    MD5Update(&context, &c, 1);
    MD5Final(digest, &context);
    return digest[0];
}

int MD5EncryptFile(const char* path, const unsigned char* salt, char* out) {
    if (path == nullptr || salt == nullptr || out == nullptr) {
        return MD5_FILE_FAILED;
    }
    try {
        // A path in UTF-8 is the file system's own name; any other code page
        // is converted to it.
        std::string fsPath = platform::CodePage() == "UTF-8"
                                 ? std::string(path)
                                 : platform::ToUtf8(platform::Widen(path));
        return DigestFile(fsPath, salt, out);
    } catch (...) {
        return MD5_FILE_FAILED;
    }
}

int _wMD5EncryptFile(const wchar_t* wpath, const unsigned char* salt, char* out) {
    if (wpath == nullptr || salt == nullptr || out == nullptr) {
        return MD5_FILE_FAILED;
    }
    try {
        return DigestFile(platform::ToUtf8(wpath), salt, out);
    } catch (...) {
        return MD5_FILE_FAILED;
    }
}

}  // extern "C"
