// A host that makes the 60 x 50 thumbnail of a picture, video or sound file
// and writes it as a bitmap file: the picture the resource server sends its
// clients for a thumbnail request.
//
//   host_thumbnail PICTURE OUT.bmp
#include <depot/Depot.h>
#include <platform/text.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: host_thumbnail PICTURE OUT.bmp\n");
        return 2;
    }
    unsigned char* picture = nullptr;
    long length = 0;
    int kind = 0;
    GetThumBuf(platform::FromUtf8(argv[1]), &picture, &length, &kind);
    if (length == 0) {  // always returns 0: the length tells
        std::fprintf(stderr, "no thumbnail of %s\n", argv[1]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    bool written = out != nullptr && std::fwrite(picture, 1, static_cast<size_t>(length), out) ==
                                         static_cast<size_t>(length);
    written = out != nullptr && std::fclose(out) == 0 && written;
    delete[] picture;  // the library's new[]
    if (!written) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%ld bytes\n", length);
    return 0;
}
