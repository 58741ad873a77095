// The packet codec: requests and replies to wire bytes and back.
#include "Codec.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "ByteWriter.h"
#include "parcelwire/Layouts.h"
#include "platform/coding.h"

namespace parcelwire {

namespace {

// The request layout: header, data, trailer, 12 cookie bytes, languageId, flag.
void PutRequest(ByteWriter& w, const tagPackageClient& r, const unsigned char* data,
                const char* cookie) {
    // The order of these calls is the wire format. Three 2-byte fields come before dataLength,
    // which puts it at offset 6, where FrameLength looks for it. The data and cookie members of
    // the record are not read, just the two pointers.
    w.PutI16(r.mark);
    w.PutI16(r.command);
    w.PutI16(r.result);
    w.PutI16(r.dataLength);
    w.PutI16(r.reserved1);
    w.PutI16(r.reserved2);
    // With no data the pointer is not touched, so it may be null.
    if (r.dataLength > 0) {
        w.PutBytes(data, static_cast<std::size_t>(r.dataLength));
    }
    w.PutI16(r.trailer);
    // The cookie has a fixed width and no length field, so the pointer must have 12 readable
    // bytes. The part behind the data is 2 + 12 + 4 + 1 = 19 bytes.
    w.PutBytes(cookie, 12);
    w.PutU32(r.languageId);
    w.PutU8(r.flag);
}

// The length a header announces: dataLength at offset 6 plus the fixed part.
long FrameLength(std::span<const unsigned char> bytes, int dataMax, int overhead) {
    // dataLength takes bytes 6 and 7, so 8 bytes are enough. 0 means too few bytes to tell, -1 a
    // length that no valid frame has.
    if (bytes.size() < 8) {
        return 0;
    }
    // The field is signed: FF FF reads as -1 and is refused, not taken as 65535. The bytes 2C 01
    // give 300, and the result is 300 plus the overhead.
    auto n = static_cast<int16_t>(platform::DecodeFixed16(bytes.data() + 6));
    if (n < 0 || n > dataMax) {
        return -1;
    }
    return static_cast<long>(n) + overhead;
}

}  // namespace

// Fills the record from a received request and returns 1, or 0 if it is refused. The fields are
// written as they are read, so after a 0 the record may be partly filled and must not be used.
int DecodeRequest(const unsigned char* bytes, int length, tagPackageClient& request) {
    if (bytes == nullptr || length < PACKAGE_CLIENT_OVERHEAD) {
        return 0;
    }
    ByteReader in(bytes, static_cast<std::size_t>(length));
    int16_t* header[] = {&request.mark,       &request.command,   &request.result,
                         &request.dataLength, &request.reserved1, &request.reserved2};
    // The array lists the fields in wire order. A negative value in one of them refuses the
    // request, which also makes the later cast of dataLength to size_t valid.
    for (int16_t* field : header) {
        if (!in.GetI16(*field) || *field < 0) {
            return 0;
        }
    }
    // This must come before GetBytes, which would otherwise write past request.data.
    if (request.dataLength > PACKAGE_CLIENT_DATA_MAX) {
        return 0;
    }
    // A data area whose bytes are not all there stays empty; the fields after
    // it are then read from where it would have begun.
    in.GetBytes(request.data, static_cast<std::size_t>(request.dataLength));
    // Just a trailer that was there and is negative refuses the request; one that is missing does
    // not.
    if (in.GetI16(request.trailer) && request.trailer < 0) {
        return 0;
    }
    in.GetBytes(request.cookie, 12);
    in.GetU32(request.languageId);
    in.GetBytes(&request.flag, 1);
    return 1;
}

// Encodes a reply so that the last `deferred` bytes of its data can be sent from elsewhere,
// between head and tail. With 100 data bytes and 60 deferred, head has 12 + 40 = 52 bytes and tail
// 3; the header still announces 100. With 0 deferred, head is the whole 115-byte frame and tail is
// empty.
void EncodeReplyParts(const tagPackageServer& reply, std::size_t deferred, Bytes& head,
                      Bytes& tail) {
    // A length out of range is sent as no data, so nothing outside reply.data is read. The header
    // below takes n, not reply.dataLength, to agree with what follows it.
    int16_t n = reply.dataLength;
    if (n < 0 || n > PACKAGE_SERVER_DATA_MAX) {
        n = 0;
    }
    // More deferred bytes than data would make the subtraction below wrap around; the reply then
    // goes whole into head.
    if (deferred > static_cast<std::size_t>(n)) {
        deferred = 0;
    }
    const std::size_t inlined = static_cast<std::size_t>(n) - deferred;
    head.resize(kHeaderLength + inlined + (deferred == 0 ? 3 : 0));
    unsigned char* at = head.data();
    for (int16_t field :
         {reply.mark, reply.command, reply.result, n, reply.reserved1, reply.reserved2}) {
        platform::EncodeFixed16(at, static_cast<uint16_t>(field));
        at += 2;
    }
    std::memcpy(at, reply.data, inlined);
    at += inlined;
    unsigned char end[3];
    platform::EncodeFixed16(end, static_cast<uint16_t>(reply.trailer));
    end[2] = reply.flag;
    if (deferred == 0) {
        std::memcpy(at, end, sizeof end);
        tail.clear();
    } else {
        tail.assign(end, end + sizeof end);
    }
}

// Returns the whole frame in a new array that the caller owns and must release with delete[]. If
// that array cannot be allocated, the result is null and length is 0.
unsigned char* EncodeReply(const tagPackageServer& reply, long& length) {
    Bytes head;
    Bytes tail;
    EncodeReplyParts(reply, 0, head, tail);
    auto* out = new (std::nothrow) unsigned char[head.size()];
    if (out == nullptr) {
        length = 0;
        return nullptr;
    }
    std::memcpy(out, head.data(), head.size());
    length = static_cast<long>(head.size());
    return out;
}

long RequestFrameLength(std::span<const unsigned char> bytes) {
    return FrameLength(bytes, PACKAGE_CLIENT_DATA_MAX, PACKAGE_CLIENT_OVERHEAD);
}

long ReplyFrameLength(std::span<const unsigned char> bytes) {
    return FrameLength(bytes, PACKAGE_SERVER_DATA_MAX, PACKAGE_SERVER_OVERHEAD);
}

// Builds a complete request frame in wire, replacing what it held. False means too much data or a
// failed allocation.
bool EncodeRequestFrame(int command, std::span<const unsigned char> data, std::string_view cookie,
                        uint32_t languageId, Bytes& wire) {
    if (data.size() > PACKAGE_CLIENT_DATA_MAX) {
        return false;
    }
    try {
        // Only the header fields of the record are used; the data and the
        // cookie are passed beside it, so no 20 KiB record is filled.
        tagPackageClient header;
        // Clears the fields in front of data, among them result and the reserved ones, which are
        // sent as 0. Those behind data are not cleared, so each one that PutRequest reads has to
        // be set below.
        std::memset(&header, 0, offsetof(tagPackageClient, data));
        header.mark = PACKAGE_MARK;
        header.command = static_cast<int16_t>(command);
        header.dataLength = static_cast<int16_t>(data.size());
        header.trailer = 0;
        header.languageId = languageId;
        header.flag = 0;
        // A short cookie is filled up with zero bytes and a longer one cut: "ab" goes out as two
        // letters and ten zeros.
        char cookieBytes[12] = {};
        std::memcpy(cookieBytes, cookie.data(), std::min<std::size_t>(cookie.size(), 12));
        ByteWriter w;
        PutRequest(w, header, data.data(), cookieBytes);
        wire.assign(w.data(), w.data() + w.size());
        return true;
    } catch (...) {
        return false;
    }
}

bool DecodeReplyFrame(std::span<const unsigned char> frame, Reply& reply) {
    long length = ReplyFrameLength(frame);
    // The span must be exactly one frame. This also proves that the header and data are all there,
    // which is why the reads below go unchecked.
    if (length <= 0 || static_cast<std::size_t>(length) != frame.size()) {
        return false;
    }
    ByteReader in(frame);
    int16_t mark = 0;
    int16_t command = 0;
    int16_t result = 0;
    int16_t dataLength = 0;
    in.GetI16(mark);
    in.GetI16(command);
    in.GetI16(result);
    in.GetI16(dataLength);
    // Passes over the two reserved fields, so that the reader stands at the data when it is
    // copied.
    in.Skip(4);
    if (mark != PACKAGE_MARK) {
        return false;
    }
    try {
        reply.command = command;
        reply.result = result;
        reply.data.assign(in.current(), in.current() + dataLength);
        return true;
    } catch (...) {
        return false;
    }
}

// Clears the whole record, data area included. Encoded as it stands, it is a 15-byte frame with
// result 0 and no data. The languageId stays in the record: EncodeReplyParts does not write it.
void InitReply(tagPackageServer& reply, int command) {
    std::memset(&reply, 0, sizeof reply);
    reply.mark = PACKAGE_MARK;
    reply.command = static_cast<int16_t>(command);
    reply.languageId = 1033;
}

}  // namespace parcelwire

using parcelwire::ByteReader;
using parcelwire::ByteWriter;

extern "C" {

// Writes a request to the caller's buffer, which must hold the data plus 31 bytes, since its size
// is not passed in: 5 data bytes make 36. The packet is built aside first, so on failure out and
// outLength are unchanged.
int EncodeClientPacket(tagPackageClient request, unsigned char* out, int& outLength) {
    if (request.dataLength < 0 || request.dataLength > PACKAGE_CLIENT_DATA_MAX || out == nullptr) {
        return 0;
    }
    try {
        ByteWriter w;
        parcelwire::PutRequest(w, request, request.data, request.cookie);
        std::memcpy(out, w.data(), w.size());
        outLength = static_cast<int>(w.size());
        return 1;
    } catch (...) {
        return 0;
    }
}

// Reads a reply into the record. It returns 1 on each path, even for an empty input, which leaves
// the record as it was; the return value does not show whether the reply was complete.
int DecodeClientPacket(const unsigned char* bytes, int length, tagPackageServer& reply) {
    if (length <= 0) {
        return 1;
    }
    ByteReader in(bytes, static_cast<std::size_t>(length));
    int16_t* header[] = {&reply.mark,       &reply.command,   &reply.result,
                         &reply.dataLength, &reply.reserved1, &reply.reserved2};
    for (int16_t* field : header) {
        in.GetI16(*field);
    }
    // The range check keeps the copy inside reply.data.
    if (reply.dataLength >= 0 && reply.dataLength <= PACKAGE_SERVER_DATA_MAX) {
        in.GetBytes(reply.data, static_cast<std::size_t>(reply.dataLength));
    }
    in.GetI16(reply.trailer);
    in.GetBytes(&reply.flag, 1);
    return 1;
}

// Reads the data area of a download reply: the name with its length in front, then the file size
// and the chunk count. The name gets no terminating zero here; nameLength marks its end.
int DecodeDownLoadPacket(const unsigned char* bytes, int length, tagDownLoadResult& body) {
    if (length <= 0) {
        return 1;
    }
    ByteReader in(bytes, static_cast<std::size_t>(length));
    in.GetI16(body.reserved);
    in.GetI16(body.nameLength);
    if (body.nameLength >= 0 && body.nameLength <= 260) {
        in.GetBytes(body.name, static_cast<std::size_t>(body.nameLength));
    }
    in.GetU32(body.fileSize);
    in.GetI16(body.reserved2);
    in.GetU32(body.chunkCount);
    return 1;
}

// Reads one file chunk into buffers the caller provides through body.name and body.data. Either
// pointer may be null to leave that part out. The name buffer needs room for 260 bytes, the data
// buffer for PACKAGE_CHUNK_SIZE.
int DecodeDownFilePacket(const unsigned char* bytes, int length, tagDownFileResult& body) {
    if (length <= 0) {
        return 1;
    }
    ByteReader in(bytes, static_cast<std::size_t>(length));
    in.GetI16(body.reserved);
    in.GetI16(body.nameLength);
    if (body.nameLength < 0 || body.nameLength > 260) {
        // The chunk's place cannot be known without a sane name length.
        return 1;
    }
    if (body.name != nullptr) {
        in.GetBytes(body.name, static_cast<std::size_t>(body.nameLength));
    } else {
        in.Skip(static_cast<std::size_t>(body.nameLength));
    }
    // The chunk has no length field: it is what remains after two 2-byte fields and the name. A
    // length of 1034 with a 6-byte name leaves 1024.
    long chunk = static_cast<long>(length) - body.nameLength - 4;
    // The position shows whether the name was really passed. If it was cut short, the reader is
    // not at the chunk and nothing is copied.
    if (body.data != nullptr && chunk >= 0 && chunk <= PACKAGE_CHUNK_SIZE &&
        in.position() == static_cast<std::size_t>(body.nameLength) + 4) {
        in.GetBytes(body.data, static_cast<std::size_t>(chunk));
    }
    return 1;
}

// Writes two bytes, low byte first and without a terminating zero: 258 becomes 02 01.
int GetShortValue(short value, char* out) {
    if (out == nullptr) {
        return 0;
    }
    platform::EncodeFixed16(reinterpret_cast<unsigned char*>(out), static_cast<uint16_t>(value));
    return 1;
}

// Writes four bytes, low byte first; a negative value goes out in two's complement, so -2 is FE FF
// FF FF.
int GetIntValue(int value, char* out) {
    if (out == nullptr) {
        return 0;
    }
    platform::EncodeFixed32(reinterpret_cast<unsigned char*>(out), static_cast<uint32_t>(value));
    return 1;
}

// A plain copy: out needs room for count bytes, and the two ranges must not overlap.
int GetByteValue(char* bytes, unsigned int count, char* out) {
    if (count == 0 || bytes == nullptr || out == nullptr) {
        return 0;
    }
    std::memcpy(out, bytes, count);
    return 1;
}

// Looks up a host name and gives its first IPv4 address as dotted text. Returns 1 on success and 0
// otherwise; Connection::Open depends on that 1.
int GetHostByName(char* hostName, std::wstring& address) {
    if (hostName == nullptr) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
        return 0;
    }
    int ok = 0;
    if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        // sin_addr is in network byte order, so its bytes in memory are already in the order they
        // are printed.
        const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        try {
            address.assign(text, text + std::strlen(text));
            ok = 1;
        } catch (...) {
            // The exception is caught here so that the list from getaddrinfo is still released
            // below and nothing is thrown through the C interface.
            ok = 0;
        }
    }
    freeaddrinfo(found);
    return ok;
}

}  // extern "C"
