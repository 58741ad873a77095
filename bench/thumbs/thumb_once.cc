// thumb_once PICTURE OUT.bmp: one thumbnail through GetThumBuf, written to a
// file; the process the benchmark times against vipsthumbnail's.
#include <cstdio>
#include <string>

#include "depot/Depot.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: thumb_once PICTURE OUT.bmp\n");
        return 2;
    }
    std::string in = argv[1];
    unsigned char* buffer = nullptr;
    long length = 0;
    int kind = 0;
    GetThumBuf(std::wstring(in.begin(), in.end()), &buffer, &length, &kind);
    if (length <= 0) {
        std::fprintf(stderr, "thumb_once: no thumbnail of %s\n", argv[1]);
        return 1;
    }
    FILE* out = std::fopen(argv[2], "wb");
    bool written = out != nullptr && std::fwrite(buffer, 1, static_cast<std::size_t>(length),
                                                 out) == static_cast<std::size_t>(length);
    if (out != nullptr) {
        written = std::fclose(out) == 0 && written;
    }
    delete[] buffer;
    return written ? 0 : 1;
}
