// GetThumBuf on arbitrary picture bytes. The first byte picks the file's
// extension (jpg, png, bmp, JPG); the rest is the file's content. Checks
// the outputs' contract: either nothing, or a bitmap file of the size its
// header gives.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "depot/Depot.h"

#define CHECK(cond)       \
    do {                  \
        if (!(cond))      \
            std::abort(); \
    } while (0)

namespace {

std::string folder;

void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/tabulo-fuzz-thumb-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    folder = std::string(tmpl) + "/";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kNames[] = {"in.jpg", "in.png", "in.bmp", "in.JPG"};
    if (size == 0) {
        return 0;
    }
    std::string path = folder + kNames[data[0] % 4];
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    std::wstring wide(path.begin(), path.end());
    unsigned char* buffer = nullptr;
    long length = -1;
    int kind = -1;
    CHECK(GetThumBuf(wide, &buffer, &length, &kind) == 0);
    CHECK(kind == 0);
    if (buffer == nullptr) {
        CHECK(length == 0);
    } else {
        CHECK(length >= 54 && length <= 12054);
        CHECK(buffer[0] == 'B' && buffer[1] == 'M');
        uint32_t declared = buffer[2] | (buffer[3] << 8) | (buffer[4] << 16) |
                            (static_cast<uint32_t>(buffer[5]) << 24);
        CHECK(declared == static_cast<uint32_t>(length));
        delete[] buffer;
    }
    unlink(path.c_str());
    return 0;
}
