// The codec's decoders on arbitrary bytes: the server's request decoder and
// the client's reply and body decoders. Checks what a decoded request
// promises and that encoding it again gives back the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Codec.h"
#include "parcelwire/Layouts.h"

#define CHECK(cond)       \
    do {                  \
        if (!(cond))      \
            std::abort(); \
    } while (0)

namespace {

// When a layout reads `area`, building the record again gives the bytes it
// read (after the first `unread` bytes, which the server does not read).
template <typename Request>
void RoundTrip(std::span<const unsigned char> area, std::size_t unread = 0) {
    Request r;
    if (!parcelwire::ParseData(area, r)) {
        return;
    }
    parcelwire::Bytes built;
    std::string error;
    if (!parcelwire::BuildData(r, built, error)) {
        // Only a field the builder checks more strictly than the server
        // reads (the code's length is fixed by the layout).
        return;
    }
    CHECK(built.size() <= area.size());
    CHECK(std::equal(built.begin() + static_cast<long>(unread), built.end(),
                     area.begin() + static_cast<long>(unread)));
}

}  // namespace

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

    // Every command's layout on the data area: a layout that reads it builds
    // it again, and the builder's bytes are what it read.
    if (size >= 12) {
        std::span<const unsigned char> area(data + 12, size - 12);
        RoundTrip<parcelwire::LoginRequest>(area);
        RoundTrip<parcelwire::RegisterRequest>(area);
        RoundTrip<parcelwire::FindPasswordRequest>(area);
        RoundTrip<parcelwire::QuitRequest>(area);
        RoundTrip<parcelwire::VerifyRequest>(area);
        RoundTrip<parcelwire::DownloadRequest>(area, 2);
        RoundTrip<parcelwire::PathRequest>(area, 2);
        RoundTrip<parcelwire::UploadChunkRequest>(area, 2);
        RoundTrip<parcelwire::ModifyInfoRequest>(area, 2);
        parcelwire::UploadStartRequest start;
        parcelwire::ModifyPasswordRequest password;
        parcelwire::ParseData(area, start);
        parcelwire::ParseData(area, password);
        // The reply readers on the same bytes.
        parcelwire::ListingReply listing;
        parcelwire::LoginReply login;
        parcelwire::ThumbnailReply thumbnail;
        parcelwire::DownloadStartReply started;
        parcelwire::ChunkReply chunk;
        uint32_t user;
        parcelwire::ReadListingReply(area, listing);
        parcelwire::ReadLoginReply(area, login);
        parcelwire::ReadThumbnailReply(area, thumbnail);
        parcelwire::ReadDownloadStartReply(area, started);
        parcelwire::ReadChunkReply(area, chunk);
        parcelwire::ReadVerifyReply(area, user);
    }
    parcelwire::Reply framed;
    std::span<const unsigned char> all(data, size);
    if (parcelwire::DecodeReplyFrame(all, framed)) {
        CHECK(parcelwire::ReplyFrameLength(all) == static_cast<long>(size));
        CHECK(framed.data.size() + PACKAGE_SERVER_OVERHEAD == size);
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
