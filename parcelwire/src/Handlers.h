// What the dispatcher hands every request handler, and the handlers of the
// file transfers.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "DataReceiver.h"
#include "parcelwire/Parcelwire.h"

struct DepotFileSpan;  // depot/Depot.h

namespace parcelwire {

struct RequestContext {
    unsigned int socket = 0;
    const char* address = "";    // the requester's address, for log lines
    uint32_t languageId = 1033;  // the request's
    std::string cookie;          // the request's cookie as zero-terminated text
    DataReceiver config;
    // Set by a caller that sends file data itself: where a download chunk
    // leaves its bytes instead of reading them.
    DepotFileSpan* fileSpan = nullptr;
    // The session found for the cookie, once looked up.
    mutable std::optional<std::optional<int32_t>> session;
    // Set when that lookup could not be made (the shared state's database
    // cannot be reached): no session found is then no answer.
    mutable bool sessionUnknown = false;
};

// The lock of the process's upload table (UploadTable.h) and of the file
// steps that must agree with it. Handlers take it only around those;
// reading and writing file data, listings, sessions, pending accounts and
// replies do not need it, and uploads kept in the shared tables never take it.
std::mutex& RequestLock();

// The session's user number for the request's cookie, if any (looked up
// once per request; failed checks are limited per client address).
std::optional<int32_t> SessionUser(const RequestContext& ctx);

// The reply of a request that needs a session and has none: result 7, or
// result 1 when the session could not be looked up.
void RefuseWithoutSession(const RequestContext& ctx, tagPackageServer& reply);

// Command 25: `sent` is the path as the client sent it.
void HandleOpen(const RequestContext& ctx, const std::wstring& resolved, std::string_view sent,
                tagPackageServer& reply);
// Commands 33 and 34.
// A chunk fails once the file at the path is another than the one its
// download started on (DownloadTable.h).
void HandleDownloadStart(const RequestContext& ctx, const std::wstring& resolved, uint32_t offset,
                         tagPackageServer& reply);
// With `deferred`, the chunk's bytes are not read: they count in the reply's
// dataLength but stay in the file, named by `*deferred`, for the caller to
// send after the reply's data area.
void HandleDownloadChunk(const RequestContext& ctx, const std::wstring& resolved, uint32_t offset,
                         tagPackageServer& reply, DepotFileSpan* deferred = nullptr);
// Command 35.
struct UploadStart {
    std::string digest;  // 32 characters as sent
    uint32_t fileSize;
    uint32_t resumeOffset;
    std::string fileName;  // as sent, at most 259 bytes
};
void HandleUploadStart(const RequestContext& ctx, const UploadStart& start,
                       tagPackageServer& reply);
// Command 36. `sentOffset`: where the client says the chunk belongs (0 from
// clients that do not say).
void HandleUploadChunk(const RequestContext& ctx, const std::string& fileName, uint32_t sentOffset,
                       const unsigned char* chunk, std::size_t length, tagPackageServer& reply);
// Command 32: the file's thumbnail (Thumbnails.cc).
void HandleThumbnail(const std::wstring& resolved, tagPackageServer& reply);
// Command 38.
void HandleDelete(const RequestContext& ctx, int32_t user, const std::wstring& resolved,
                  tagPackageServer& reply);

}  // namespace parcelwire
