// A host that speaks the resource service's packets with the plain C codec:
// it encodes a download-start request, hands it to the service's request
// handler in its own process (as the server program does for each request
// it receives), and decodes the reply.
//
//   host_codec 'Rootlist\lesson.txt'
// The gallery is RootPath of Locale/ipconfig.ini under the installation
// folder (TABULO_HOME).
#include <parcelwire/Parcelwire.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "Rootlist\\lesson.txt";
    const size_t pathLength = std::strlen(path);
    if (pathLength > 260) {
        std::fprintf(stderr, "path too long\n");
        return 2;
    }

    static tagPackageClient request;  // zeroed; 20 KiB, so not on the stack
    request.mark = PACKAGE_MARK;
    request.command = CMD_DOWNLOAD_START;
    request.languageId = 1033;
    // data: 2 bytes 0, 16-bit path length, the path, 32-bit offset
    GetShortValue(static_cast<short>(pathLength), reinterpret_cast<char*>(request.data + 2));
    std::memcpy(request.data + 4, path, pathLength);
    GetIntValue(0, reinterpret_cast<char*>(request.data + 4 + pathLength));
    request.dataLength = static_cast<int16_t>(8 + pathLength);
    static unsigned char wire[20511];
    int wireLength = 0;
    if (!EncodeClientPacket(request, wire, wireLength)) {
        return 1;
    }

    unsigned char* replyBytes = nullptr;
    long replyLength = 0;
    ParsePackage(0, wire, wireLength, &replyBytes, &replyLength, 0);
    if (replyBytes == nullptr) {
        std::fprintf(stderr, "no reply\n");
        return 1;
    }
    static tagPackageServer reply;
    DecodeClientPacket(replyBytes, static_cast<int>(replyLength), reply);
    delete[] replyBytes;  // the library's new[]

    std::printf("command %d result %d", reply.command, reply.result);
    if (reply.result == RESULT_OK) {
        tagDownLoadResult body{};
        DecodeDownLoadPacket(reply.data, reply.dataLength, body);
        std::printf(": %u bytes in %u chunks", body.fileSize, body.chunkCount);
    }
    std::printf("\n");
    return reply.result == RESULT_OK ? 0 : 1;
}
