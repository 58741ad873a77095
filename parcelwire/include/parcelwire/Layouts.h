// The resource service's packets in C++: framing of the byte stream, and the
// layout of every command's data area, written once for both ends. A client
// builds a request's data area from a typed record and reads the reply's
// data area into another; the server's dispatcher reads each request's data
// area through the same layouts.
//
// Nothing here throws: builders and readers report failure by their result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parcelwire/Parcelwire.h"

namespace parcelwire {

using Bytes = std::vector<unsigned char>;

// ------------------------------------------------------------------ framing

// A packet's fixed header: mark, command, result, dataLength, two reserved
// fields, 16 bits each. dataLength sits at offset 6.
inline constexpr std::size_t kHeaderLength = 12;

// The whole length of the request (or reply) whose header starts `bytes`: 0
// while fewer than 8 bytes are there, -1 when the header announces a data
// area that is negative or larger than a request (reply) may carry.
PARCELWIRE_EXPORT long RequestFrameLength(std::span<const unsigned char> bytes);
PARCELWIRE_EXPORT long ReplyFrameLength(std::span<const unsigned char> bytes);

// A reply as it came off the wire.
struct Reply {
    int command = 0;
    int result = 0;
    Bytes data;  // the data area, dataLength bytes
};

// The wire bytes of a request: header, `data`, trailer, the cookie (its first
// 12 bytes, zero-padded), `languageId`, flag. False (and `wire` untouched)
// when `data` is larger than a request's data area.
PARCELWIRE_EXPORT bool EncodeRequestFrame(int command, std::span<const unsigned char> data,
                                          std::string_view cookie, uint32_t languageId,
                                          Bytes& wire);

// Reads one whole reply (exactly ReplyFrameLength bytes). False when the
// bytes are not a reply: a wrong mark, or a length that disagrees with the
// header.
PARCELWIRE_EXPORT bool DecodeReplyFrame(std::span<const unsigned char> frame, Reply& reply);

// A reply as the server sends it: `head`, then `fileLength` bytes of the
// open file `fileDescriptor` from `fileOffset`, then `tail`. Only a download
// chunk has a file part; every other reply is all in `head`. The file's
// bytes are left for the sender to read straight into its own send buffer
// (or to pass on with sendfile), so that no reply record or encoded array
// holds them; `fileOwner` keeps the descriptor open meanwhile. When the file
// ends early (cut short since the request was answered), the frame cannot be
// completed and the connection must end.
struct ReplyParts {
    Bytes head;
    std::shared_ptr<const void> fileOwner;
    int fileDescriptor = -1;
    int64_t fileOffset = 0;
    std::size_t fileLength = 0;
    Bytes tail;

    bool empty() const { return head.empty(); }
    std::size_t size() const { return head.size() + fileLength + tail.size(); }
};

// ParsePackage for a server that sends file data itself: the same handling,
// log lines and reply bytes, with the reply in `reply` (left empty when
// there is none). Returns what ParsePackage returns.
PARCELWIRE_EXPORT long ParseRequest(unsigned int socket, const void* bytes, int length,
                                    ReplyParts& reply);
// The same for a server that knows the client's IPv4 address (network byte
// order, as accept gave it), so no request asks the socket for its peer.
PARCELWIRE_EXPORT long ParseRequestFrom(unsigned int socket, uint32_t peerAddress,
                                        const void* bytes, int length, ReplyParts& reply);

// The most files the request handlers keep open at once: data files of
// uploads in progress (256 unless lowered) and stored files kept open for
// reading (64 unless lowered), so that a host can fit them, beside its
// connections, into its descriptor limit. Each is at least 1. Call before
// serving.
PARCELWIRE_EXPORT void SetOpenFileLimits(std::size_t uploads, std::size_t readFiles);

// Where the request handlers keep sessions, registrations waiting for their
// code and the limits on failed session checks: the key "state" of section
// "DBConfig" of the database settings `dbConfig` says. "process" keeps them
// in this process (one server); "database" in the account database's
// shared tables, so that every server using that database serves any
// client's requests; "auto" (or no key) chooses the database when it is a
// Galera cluster, else the process (asking again at later requests while
// the database cannot be reached). `description` receives a line for the
// server's log, or what is wrong when false is returned (an unknown value,
// "database" without readable settings). Call before serving.
PARCELWIRE_EXPORT bool ChooseServiceState(const std::string& dbConfig, std::string& description);

// ------------------------------------------------------------------ limits

inline constexpr std::size_t kUserNameMax = 20;   // bytes, in the code page
inline constexpr std::size_t kDigestLength = 32;  // password and file digests
inline constexpr std::size_t kEmailMax = 50;
inline constexpr std::size_t kCodeLength = 6;     // confirmation codes
inline constexpr std::size_t kFileNameMax = 259;  // upload names
inline constexpr std::size_t kCookieLength = 12;

// Bytes of an upload chunk's data area around the chunk itself: 2 unused, the
// name's length, the name, the offset and the chunk's length.
inline constexpr std::size_t ChunkRoom(std::size_t nameLength) {
    return PACKAGE_CLIENT_DATA_MAX - 12 - nameLength;
}

// ------------------------------------------------------------------ requests
//
// Every text is narrow text in the process code page. Build* fills `data`
// and returns true, or returns false with `error` naming the field and its
// limit when a field does not fit. Parse* reads a data area (dataLength
// bytes) and returns false when it does not hold every field, or a text
// exceeds its limit; trailing bytes are allowed.

// 21 login: L16 user name, L16 password digest (no limits on the wire).
struct LoginRequest {
    std::string name;
    std::string digest;
};
// 22 register: L16 name (20), L16 digest (32), L16 e-mail address (50).
struct RegisterRequest {
    std::string name;
    std::string digest;
    std::string email;
};
// 23 and 50 verify: L16 name (20), then the 6 code bytes without length.
struct VerifyRequest {
    std::string name;
    std::string code;  // parsed: the 6 bytes as sent
};
// 25 open, 32 thumbnail, 38 delete: 2 unused bytes, 16-bit path length, path.
struct PathRequest {
    std::string path;  // "Rootlist\\Maths", "Private\\notes.txt"
};
// 33 download start, 34 download chunk: as PathRequest, then a 32-bit offset.
struct DownloadRequest {
    std::string path;
    uint32_t offset = 0;
};
// 35 upload start: 2 unused, 32-byte digest, 32-bit size, 32-bit resume
// offset, 6 unused, 16-bit name length, name (259).
struct UploadStartRequest {
    std::string digest;  // parsed: the 32 bytes as sent
    uint32_t fileSize = 0;
    uint32_t resumeOffset = 0;
    std::string fileName;
};
// 36 upload chunk: 2 unused, 16-bit name length, name (259), 32-bit offset
// (not read by the server), 32-bit chunk length, the chunk.
struct UploadChunkRequest {
    std::string fileName;
    uint32_t offset = 0;
    std::span<const unsigned char> chunk;  // parsed: points into the data area
};
// 48 modify information: 2 unused, 32-byte password digest, 16-bit length,
// new e-mail address (50).
struct ModifyInfoRequest {
    std::string digest;
    std::string email;
};
// 49 modify password: 2 unused, 32-byte old digest, 2 unused, 32-byte new digest.
struct ModifyPasswordRequest {
    std::string oldDigest;
    std::string newDigest;
};
// 53 find password: L16 name (20), L16 e-mail address (50).
struct FindPasswordRequest {
    std::string name;
    std::string email;
};
// 129 quit: L16 name (20).
struct QuitRequest {
    std::string name;
};

PARCELWIRE_EXPORT bool BuildData(const LoginRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const RegisterRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const VerifyRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const PathRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const DownloadRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const UploadStartRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const UploadChunkRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const ModifyInfoRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const ModifyPasswordRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const FindPasswordRequest& r, Bytes& data, std::string& error);
PARCELWIRE_EXPORT bool BuildData(const QuitRequest& r, Bytes& data, std::string& error);

PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, LoginRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, RegisterRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, VerifyRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, PathRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, DownloadRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, UploadStartRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, UploadChunkRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, ModifyInfoRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, ModifyPasswordRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, FindPasswordRequest& r);
PARCELWIRE_EXPORT bool ParseData(std::span<const unsigned char> data, QuitRequest& r);

// ------------------------------------------------------------------ replies
//
// Read* takes the data area of a successful reply (result 0) and returns
// false when it does not hold the layout's fields.

// 21 login: L16 stored user name; 16-bit 32 and the stored digest in a
// 32-byte field; L16 e-mail address; the 12 cookie bytes.
struct LoginReply {
    std::string name;
    std::string digest;
    std::string email;
    std::string cookie;  // up to its first zero byte
};
PARCELWIRE_EXPORT bool ReadLoginReply(std::span<const unsigned char> data, LoginReply& out);

// 23 confirmation of a registration: the new account's number, 32 bits.
PARCELWIRE_EXPORT bool ReadVerifyReply(std::span<const unsigned char> data, uint32_t& user);

// 25 open: 16-bit 0; 32-byte listing digest; L16 the path as sent; 16-bit
// entry count; the entries, each 16-bit index, 16-bit type, 32-bit number,
// L16 name.
struct ListingEntry {
    uint16_t type = 0;  // 0 a folder, 9 a file
    std::string name;
    bool IsFolder() const { return type == 0; }
};
struct ListingReply {
    std::string digest;  // 32 bytes; zeros for a folder that does not exist
    std::string path;
    std::vector<ListingEntry> entries;  // "." and ".." included, as sent
};
PARCELWIRE_EXPORT bool ReadListingReply(std::span<const unsigned char> data, ListingReply& out);

// 32 thumbnail: 16-bit 0; L16 resolved path; 16-bit picture kind; the bytes
// of the picture (a bitmap file; none when the file has no thumbnail).
struct ThumbnailReply {
    std::string path;
    uint16_t kind = 0;
    std::span<const unsigned char> picture;  // points into the data area
};
PARCELWIRE_EXPORT bool ReadThumbnailReply(std::span<const unsigned char> data, ThumbnailReply& out);

// 33 download start: 16-bit 0; L16 resolved path; 32-bit file size; 16-bit
// 0; 32-bit chunk count.
struct DownloadStartReply {
    std::string path;
    uint32_t fileSize = 0;
    uint32_t chunkCount = 0;
};
PARCELWIRE_EXPORT bool ReadDownloadStartReply(std::span<const unsigned char> data,
                                              DownloadStartReply& out);

// 34 download chunk: 16-bit 0; L16 resolved path; the chunk (at most 20480).
struct ChunkReply {
    std::string path;
    std::span<const unsigned char> bytes;  // points into the data area
};
PARCELWIRE_EXPORT bool ReadChunkReply(std::span<const unsigned char> data, ChunkReply& out);

// 35 upload start: no data; what its result means for the uploader.
enum class UploadStartOutcome {
    Ready,           // 0: send the chunks from the offset asked for
    AlreadyThere,    // 19: the same content is on the server under that name
    ResumeMismatch,  // 8, 9, 11: the server's partial upload differs; start over
    Refused,         // anything else
};
PARCELWIRE_EXPORT UploadStartOutcome ReadUploadStartReply(const Reply& reply);

}  // namespace parcelwire
