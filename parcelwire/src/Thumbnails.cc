// The thumbnail handler (command 32).
#include <cstring>
#include <memory>

#include "ByteWriter.h"
#include "Handlers.h"
#include "depot/Depot.h"
#include "platform/text.h"

namespace parcelwire {

void HandleThumbnail(const std::wstring& resolved, tagPackageServer& reply) {
    if (resolved.empty()) {
        reply.result = RESULT_FAILED;
        return;
    }
    unsigned char* picture = nullptr;
    long length = 0;
    int kind = 0;
    GetThumBuf(resolved, &picture, &length, &kind);
    std::unique_ptr<unsigned char[]> owned(picture);

    std::string path = platform::Narrow(resolved);
    ByteWriter w;
    w.PutU16(0);
    w.PutU16(static_cast<uint16_t>(path.size()));
    w.PutBytes(path.data(), path.size());
    w.PutU16(static_cast<uint16_t>(kind));
    // A picture that would not fit beside the path is left out, as for a
    // file without a picture (a 60 x 50 bitmap of at most 12054 bytes always
    // fits beside a resolved path).
    if (picture != nullptr && length > 0 &&
        w.size() + static_cast<std::size_t>(length) <= PACKAGE_SERVER_DATA_MAX) {
        w.PutBytes(picture, static_cast<std::size_t>(length));
    }
    if (w.size() > PACKAGE_SERVER_DATA_MAX) {
        reply.result = RESULT_FAILED;
        return;
    }
    std::memcpy(reply.data, w.data(), w.size());
    reply.dataLength = static_cast<int16_t>(w.size());
}

}  // namespace parcelwire
