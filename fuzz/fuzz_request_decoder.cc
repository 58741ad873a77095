// The codec's decoders on arbitrary bytes: the server's request decoder and
// the client's reply and body decoders. Checks what a decoded request
// promises and that encoding it again gives back the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Codec.h"
#include "parcelwire/Parcelwire.h"

#define CHECK(cond)       \
    do {                  \
        if (!(cond))      \
            std::abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * PACKAGE_CLIENT_DATA_MAX) {
        return 0;
    }
    int length = static_cast<int>(size);
    auto request = std::make_unique<tagPackageClient>();
    std::memset(request.get(), 0, sizeof *request);
    request->languageId = 1033;
    if (parcelwire::DecodeRequest(data, length, *request) == 1) {
        CHECK(size >= PACKAGE_CLIENT_OVERHEAD);
        CHECK(request->dataLength >= 0 && request->dataLength <= PACKAGE_CLIENT_DATA_MAX);
        CHECK(request->mark >= 0 && request->command >= 0 && request->trailer >= 0);
        CHECK(request->cookie[12] == 0);
        if (size == static_cast<size_t>(request->dataLength) + PACKAGE_CLIENT_OVERHEAD) {
            auto out = std::make_unique<unsigned char[]>(size);
            int n = 0;
            CHECK(EncodeClientPacket(*request, out.get(), n) == 1);
            CHECK(static_cast<size_t>(n) == size && std::memcmp(out.get(), data, size) == 0);
        }
    }

    auto reply = std::make_unique<tagPackageServer>();
    std::memset(reply.get(), 0, sizeof *reply);
    CHECK(DecodeClientPacket(data, length, *reply) == 1);

    tagDownLoadResult start{};
    CHECK(DecodeDownLoadPacket(data, length, start) == 1);

    auto name = std::make_unique<unsigned char[]>(260);
    auto chunk = std::make_unique<unsigned char[]>(PACKAGE_CHUNK_SIZE);
    tagDownFileResult body{0, 0, name.get(), 0, chunk.get()};
    CHECK(DecodeDownFilePacket(data, length, body) == 1);
    return 0;
}
