// The server's entry: decode a request, check its data area, resolve its
// path and session, call its handler, log it, encode the reply.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "Accounts.h"
#include "ByteWriter.h"
#include "Codec.h"
#include "Handlers.h"
#include "Log.h"
#include "PathResolve.h"
#include "Sessions.h"
#include "depot/Depot.h"
#include "mailpost/Mailpost.h"
#include "parcelwire/Layouts.h"
#include "platform/text.h"

namespace parcelwire {

namespace {

// A fixed-width field read as the zero-terminated text it holds.
std::string Terminated(const std::string& field) {
    return field.substr(0, std::strlen(field.c_str()));
}

const char* LabelOf(int command) {
    switch (command) {
        case CMD_LOGIN:
            return "[User Login]";
        case CMD_REGISTER:
            return "[User Register]";
        case CMD_VERIFY:
        case CMD_VERIFY_CHANGE:
            return "[User Verify Request]";
        case CMD_MODIFY_INFO:
            return "[User Modify Information]";
        case CMD_MODIFY_PASSWORD:
            return "[User Modify Password]";
        case CMD_FIND_PASSWORD:
            return "[User Find Password]";
        case CMD_QUIT:
            return "[User Quit]";
        case CMD_OPEN:
            return "[User Open file On Server]";
        case CMD_THUMBNAIL:
            return "[User Get File Thumbnail From Server]";
        case CMD_DOWNLOAD_START:
            return "[User Download Resource]";
        case CMD_DOWNLOAD_CHUNK:
            return "[User Downloading]";
        case CMD_UPLOAD_START:
            return "[User Upload Resource]";
        case CMD_UPLOAD_CHUNK:
            return "[User Uploading]";
        case CMD_DELETE:
            return "[Delete Uploaded file]";
        default:
            return nullptr;
    }
}

// The encoded reply into `out`; a download chunk's bytes left in their file
// (`file` non-empty) follow the data area's other bytes.
void Hand(const tagPackageServer& reply, const DepotFileSpan& file, ReplyParts& out) {
    EncodeReplyParts(reply, file.length, out.head, out.tail);
    if (file.length > 0 && !out.tail.empty()) {
        out.fileOwner = file.owner;
        out.fileDescriptor = file.fd;
        out.fileOffset = file.offset;
        out.fileLength = file.length;
    }
}

// Parses the data area of a request and runs its handler. False when the
// data area does not hold the fields its command needs.
bool Dispatch(const tagPackageClient& request, RequestContext& ctx, tagPackageServer& reply) {
    // The data area is read through the layouts the clients build it with.
    std::span<const unsigned char> data(
        request.data, static_cast<std::size_t>(request.dataLength < 0 ? 0 : request.dataLength));
    int command = request.command;
    switch (command) {
        case CMD_LOGIN: {
            LoginRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleLogin(ctx, r.name, r.digest, reply);
            return true;
        }
        case CMD_REGISTER: {
            RegisterRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleRegister(ctx, r.name, r.digest, r.email, reply);
            return true;
        }
        case CMD_VERIFY:
        case CMD_VERIFY_CHANGE: {
            VerifyRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleVerify(ctx, command == CMD_VERIFY, r.name, Terminated(r.code), reply);
            return true;
        }
        case CMD_MODIFY_INFO: {
            ModifyInfoRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleModify(ctx, false, Terminated(r.digest), r.email, reply);
            return true;
        }
        case CMD_MODIFY_PASSWORD: {
            ModifyPasswordRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleModify(ctx, true, Terminated(r.oldDigest), Terminated(r.newDigest), reply);
            return true;
        }
        case CMD_FIND_PASSWORD: {
            FindPasswordRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleFindPassword(ctx, r.name, r.email, reply);
            return true;
        }
        case CMD_QUIT: {
            QuitRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleQuit(ctx, Terminated(r.name), reply);
            return true;
        }
        case CMD_OPEN:
        case CMD_DOWNLOAD_START:
        case CMD_DOWNLOAD_CHUNK: {
            DownloadRequest r;
            if (command == CMD_OPEN) {
                PathRequest open;
                if (!ParseData(data, open)) {
                    return false;
                }
                r.path = std::move(open.path);
            } else if (!ParseData(data, r)) {
                return false;
            }
            // The gallery's files need no session (a listing still refuses a
            // cookie that names none).
            int32_t user =
                command != CMD_OPEN && NamesGallery(r.path) ? 0 : SessionUser(ctx).value_or(0);
            std::wstring resolved =
                ResolvePath(r.path, ctx.config.galleryRoot, ctx.config.privateRoot, user);
            if (command == CMD_OPEN) {
                HandleOpen(ctx, resolved, r.path, reply);
            } else if (command == CMD_DOWNLOAD_START) {
                HandleDownloadStart(ctx, resolved, r.offset, reply);
            } else {
                HandleDownloadChunk(ctx, resolved, r.offset, reply, ctx.fileSpan);
            }
            return true;
        }
        case CMD_THUMBNAIL: {
            PathRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            int32_t user = NamesGallery(r.path) ? 0 : SessionUser(ctx).value_or(0);
            HandleThumbnail(
                ResolvePath(r.path, ctx.config.galleryRoot, ctx.config.privateRoot, user), reply);
            return true;
        }
        case CMD_DELETE: {
            PathRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            int32_t user = SessionUser(ctx).value_or(0);
            HandleDelete(ctx, user, ResolveDeletePath(r.path, ctx.config.privateRoot, user), reply);
            return true;
        }
        case CMD_UPLOAD_START: {
            UploadStartRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            UploadStart start;
            // The digest travels as 32 bytes; it is compared as text.
            start.digest = Terminated(r.digest);
            start.fileSize = r.fileSize;
            start.resumeOffset = r.resumeOffset;
            start.fileName = std::move(r.fileName);
            HandleUploadStart(ctx, start, reply);
            return true;
        }
        case CMD_UPLOAD_CHUNK: {
            UploadChunkRequest r;
            if (!ParseData(data, r)) {
                return false;
            }
            HandleUploadChunk(ctx, r.fileName, r.offset, r.chunk.data(), r.chunk.size(), reply);
            return true;
        }
        default:
            return false;
    }
}

// Handles one request; with `deferFile` a download chunk's bytes are left in
// their file for the caller to send.
// `peer`: the client's address when the caller knows it (else the socket is
// asked).
long Parse(unsigned int socket, const uint32_t* peer, const void* bytes, int length, bool deferFile,
           ReplyParts& out) {
    // Nothing here holds a lock for the whole request: decoding, the
    // configuration (which guards itself), path resolution and the log lines
    // need none, and each handler takes the locks of the tables it uses
    // (RequestLock for the pending accounts and the uploads, the session
    // table's own, Depot's), so downloads and listings run in parallel and
    // never wait for an account request.
    RequestContext ctx;
    ctx.config = DataReceiver::Load();
    ctx.socket = socket;
    DepotFileSpan file;
    if (deferFile) {
        ctx.fileSpan = &file;
    }
    sockaddr_in from{};
    if (peer != nullptr) {
        from.sin_addr.s_addr = *peer;
    } else {
        GetAddrBysock(socket, from);
    }
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    ctx.address = address;

    auto request = std::make_unique_for_overwrite<tagPackageClient>();  // zeroed below
    auto answer = std::make_unique_for_overwrite<tagPackageServer>();   // InitReply zeroes it
    bool isMalformed = false;
    const char* label = nullptr;
    {
        std::memset(request.get(), 0, sizeof *request);
        request->languageId = 1033;
        auto malformed = [&] {
            InitReply(*answer, CMD_UPLOAD_START);
            answer->result = RESULT_MALFORMED;
            Hand(*answer, DepotFileSpan{}, out);
            isMalformed = true;
        };
        if (length <= 0 ||
            DecodeRequest(static_cast<const unsigned char*>(bytes), length, *request) == 0) {
            malformed();
        } else {
            if (request->mark == PACKAGE_MARK) {
                label = LabelOf(request->command);
            }
            if (label != nullptr) {
                ctx.languageId = request->languageId;
                ctx.cookie.assign(request->cookie, strnlen(request->cookie, 12));
                InitReply(*answer, request->command);
                if (Dispatch(*request, ctx, *answer)) {
                    Hand(*answer, file, out);
                } else {
                    malformed();
                }
            }
        }
    }
    if (isMalformed) {
        PW_LOG_ERROR("error package received from:%s", address);
        PW_LOG_ERROR("error package:package length:%d", length);
    } else {
        PW_LOG_USER("Receive Message from: %s %s", address, label == nullptr ? "" : label);
    }
    return length <= 0 ? 1 : 0;
}

}  // namespace

long ParseRequest(unsigned int socket, const void* bytes, int length, ReplyParts& reply) {
    reply = ReplyParts{};
    try {
        return Parse(socket, nullptr, bytes, length, true, reply);
    } catch (...) {
        reply = ReplyParts{};
        return length <= 0 ? 1 : 0;
    }
}

long ParseRequestFrom(unsigned int socket, uint32_t peerAddress, const void* bytes, int length,
                      ReplyParts& reply) {
    reply = ReplyParts{};
    try {
        return Parse(socket, &peerAddress, bytes, length, true, reply);
    } catch (...) {
        reply = ReplyParts{};
        return length <= 0 ? 1 : 0;
    }
}

}  // namespace parcelwire

extern "C" long ParsePackage(unsigned int socket, void* bytes, int length, unsigned char** reply,
                             long* replyLength, int /*reserved*/) {
    try {
        parcelwire::ReplyParts parts;
        long result = parcelwire::Parse(socket, nullptr, bytes, length, false, parts);
        if (!parts.empty() && reply != nullptr && replyLength != nullptr) {
            auto* out = new (std::nothrow) unsigned char[parts.head.size()];
            if (out != nullptr) {
                std::memcpy(out, parts.head.data(), parts.head.size());
                *reply = out;
                *replyLength = static_cast<long>(parts.head.size());
            }
        }
        return result;
    } catch (...) {
        return length <= 0 ? 1 : 0;
    }
}
