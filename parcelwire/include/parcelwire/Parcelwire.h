// Parcelwire: the resource service's wire format and the server's request
// dispatcher.
//
// Both ends load this library. A client fills a tagPackageClient, turns it
// into wire bytes with EncodeClientPacket, sends them, and turns the server's
// answer back into a tagPackageServer with DecodeClientPacket; the bodies of
// the two download replies are unpacked further with DecodeDownLoadPacket and
// DecodeDownFilePacket. The resource server hands every received request to
// ParsePackage and sends back the reply it gets.
//
// Wire format (every multi-byte number little-endian, whatever the host):
//
//   request: mark, command, result, dataLength (n), reserved1, reserved2
//            (16-bit each), n bytes of data, trailer (16-bit), cookie
//            (12 bytes), languageId (32-bit), flag (8-bit): n + 31 bytes
//   reply:   mark, command, result, dataLength (n), reserved1, reserved2,
//            n bytes of data, trailer, flag: n + 15 bytes
//
// A request is self-delimiting: its header carries dataLength at offset 6,
// so a stream of requests is framed by reading the 12-byte header and then
// dataLength + 19 further bytes. Replies likewise (dataLength + 3 after the
// header).
//
// All functions are exported under plain C names. None takes a lock or
// touches shared state except ParsePackage, which any number of threads may
// call at once: the tables it shares take their own locks, held only while
// they are used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "parcelwire/parcelwire_export.h"

// Protocol mark carried by every valid packet.
#define PACKAGE_MARK 18
// Largest data area of a request and of a reply.
#define PACKAGE_CLIENT_DATA_MAX 20480
#define PACKAGE_SERVER_DATA_MAX 21504
// Fixed bytes of a request and of a reply around their data area.
#define PACKAGE_CLIENT_OVERHEAD 31
#define PACKAGE_SERVER_OVERHEAD 15
// Files move in chunks of this many bytes.
#define PACKAGE_CHUNK_SIZE 20480

// Command codes.
enum PackageCommand {
    CMD_LOGIN = 21,
    CMD_REGISTER = 22,
    CMD_VERIFY = 23,
    CMD_OPEN = 25,
    CMD_THUMBNAIL = 32,
    CMD_DOWNLOAD_START = 33,
    CMD_DOWNLOAD_CHUNK = 34,
    CMD_UPLOAD_START = 35,
    CMD_UPLOAD_CHUNK = 36,
    CMD_DELETE = 38,
    CMD_MODIFY_INFO = 48,
    CMD_MODIFY_PASSWORD = 49,
    CMD_VERIFY_CHANGE = 50,
    CMD_FIND_PASSWORD = 53,
    CMD_QUIT = 129,
};

// Result codes of replies.
enum PackageResult {
    RESULT_OK = 0,
    RESULT_FAILED = 1,
    RESULT_NAME_TAKEN = 2,
    RESULT_EMAIL_TAKEN = 3,
    RESULT_NAME_UNKNOWN = 4,
    RESULT_WRONG_PASSWORD = 5,
    RESULT_LOGIN_UNKNOWN = 6,
    RESULT_NO_SESSION = 7,
    RESULT_RESUME_OFFSET = 8,
    RESULT_RESUME_SIZE = 9,
    RESULT_NO_UPLOAD = 10,
    RESULT_RESUME_MISSING = 11,
    RESULT_WRONG_PASSWORD_CHANGE = 14,
    RESULT_WRONG_EMAIL = 15,
    RESULT_NO_CODE = 16,
    RESULT_QUOTA = 18,
    RESULT_SAME_FILE = 19,
    RESULT_TOO_LARGE = 20,
    RESULT_MALFORMED = 101,
};

// A request as the client fills it. Fields the server does not read
// (result, reserved1, reserved2, trailer, flag) are best sent as 0.
struct tagPackageClient {
    int16_t mark;        // PACKAGE_MARK
    int16_t command;     // a PackageCommand
    int16_t result;      // carried, not read by the server
    int16_t dataLength;  // bytes of data in use, 0..20480
    int16_t reserved1;
    int16_t reserved2;
    unsigned char data[PACKAGE_CLIENT_DATA_MAX + 2];  // the last 2 bytes never travel
    int16_t trailer;
    char cookie[13];      // the 12 bytes from the login reply and a terminator (not sent)
    uint32_t languageId;  // Windows locale identifier, 1033 when unsure
    uint8_t flag;
};

// A reply as the client decodes it.
struct tagPackageServer {
    int16_t mark;
    int16_t command;  // the request's, except 35 for the malformed-request reply
    int16_t result;   // a PackageResult
    int16_t dataLength;
    int16_t reserved1;
    int16_t reserved2;
    unsigned char data[PACKAGE_SERVER_DATA_MAX];
    int16_t trailer;
    uint32_t languageId;  // not carried on the wire
    uint8_t flag;
};

// The body of a successful download-start reply (command 33).
struct tagDownLoadResult {
    int16_t reserved;
    uint32_t fileSize;
    int16_t reserved2;
    int16_t nameLength;
    unsigned char name[260];  // not terminated by the decoder: zero the record first
    uint32_t chunkCount;
};

// The body of a successful download-chunk reply (command 34). `name` and
// `data` point at caller buffers of 260 and 20480 bytes; the chunk's length
// is the reply's dataLength - nameLength - 4.
struct tagDownFileResult {
    int16_t reserved;
    int16_t nameLength;
    unsigned char* name;
    int32_t unused;  // never read or written
    unsigned char* data;
};

// Layouts hosts rely on (natural alignment, as the records were always laid out).
static_assert(sizeof(tagPackageClient) == 20520);
static_assert(offsetof(tagPackageClient, data) == 12);
static_assert(offsetof(tagPackageClient, trailer) == 20494);
static_assert(offsetof(tagPackageClient, cookie) == 20496);
static_assert(offsetof(tagPackageClient, languageId) == 20512);
static_assert(offsetof(tagPackageClient, flag) == 20516);
static_assert(sizeof(tagPackageServer) == 21528);
static_assert(offsetof(tagPackageServer, trailer) == 21516);
static_assert(offsetof(tagPackageServer, languageId) == 21520);
static_assert(offsetof(tagPackageServer, flag) == 21524);
static_assert(sizeof(tagDownLoadResult) == 276);
static_assert(offsetof(tagDownLoadResult, fileSize) == 4);
static_assert(offsetof(tagDownLoadResult, name) == 12);
static_assert(offsetof(tagDownLoadResult, chunkCount) == 272);

extern "C" {

// Writes the request's wire bytes (dataLength + 31 of them, at most 20511)
// into `out`, sets `outLength` and returns 1. A dataLength outside 0..20480
// writes nothing, leaves `outLength` as it was and returns 0.
PARCELWIRE_EXPORT int EncodeClientPacket(tagPackageClient request, unsigned char* out,
                                         int& outLength);

// Reads a reply's wire bytes into `reply`, each field only when its bytes
// are there (absent fields keep what the caller's record held); the data is
// copied only when dataLength is 0..21504 and all its bytes are there.
// Always returns 1.
PARCELWIRE_EXPORT int DecodeClientPacket(const unsigned char* bytes, int length,
                                         tagPackageServer& reply);

// Reads a download-start body: reserved, nameLength, the name (only when
// nameLength is 0..260 and its bytes are there; otherwise reading goes on
// where the name would have begun), fileSize, reserved2, chunkCount. Absent
// fields keep their content. Always returns 1.
PARCELWIRE_EXPORT int DecodeDownLoadPacket(const unsigned char* bytes, int length,
                                           tagDownLoadResult& body);

// Reads a download-chunk body into the buffers body.name (260 bytes) and
// body.data (20480 bytes); either may be null. Always returns 1.
PARCELWIRE_EXPORT int DecodeDownFilePacket(const unsigned char* bytes, int length,
                                           tagDownFileResult& body);

// The little-endian bytes of a 16-bit and a 32-bit value, written to `out`.
// Both return 1.
PARCELWIRE_EXPORT int GetShortValue(short value, char* out);
PARCELWIRE_EXPORT int GetIntValue(int value, char* out);

// Copies `count` bytes and returns 1; returns 0 and copies nothing when
// `count` is 0 or `bytes` is null.
PARCELWIRE_EXPORT int GetByteValue(char* bytes, unsigned int count, char* out);

// Resolves an IPv4 address for `hostName` and writes it as "a.b.c.d" into
// `address`; returns 1. Returns 0 and leaves `address` as it was when the
// name does not resolve to an IPv4 address.
PARCELWIRE_EXPORT int GetHostByName(char* hostName, std::wstring& address);

// The server's entry: handles one whole request of `length` bytes received
// on `socket`. When there is a reply, `*reply` receives a new array
// (release it with delete[]) and `*replyLength` its length; otherwise both
// are left as they were, so set them to null and 0 first. Returns 1 when
// `length` is 0 or negative, else 0; the result says nothing about how the
// request was handled. Any number of threads may call it at once: requests
// run in parallel, each shared table (sessions, pending accounts, uploads,
// the file cache, the database connection) guarded by its own lock only
// while it is used; a server keeps one connection's requests in order by
// answering each before it hands over the next.
//
// Configuration: Locale/ipconfig.ini under the installation folder,
// section "Root": "RootPath" (the public gallery, default
// /srv/Gallery1/Gallery) and "UploadPath" (the private root holding one
// folder per user, default /srv/FTPrivate). A change of the file takes
// effect with the next request.
PARCELWIRE_EXPORT long ParsePackage(unsigned int socket, void* bytes, int length,
                                    unsigned char** reply, long* replyLength, int reserved);

}  // extern "C"
