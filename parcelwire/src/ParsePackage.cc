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
#include "mailpost/Mailpost.h"
#include "platform/text.h"

namespace parcelwire {

namespace {

std::mutex requestLock;

// Reads the fields of a data area, never past dataLength.
class Fields {
  public:
    Fields(const unsigned char* data, int16_t length)
        : in_(data, static_cast<std::size_t>(length < 0 ? 0 : length)) {}

    bool Skip(std::size_t n) { return in_.Skip(n); }
    bool U16(uint16_t& v) { return in_.GetU16(v); }
    bool I16Length(std::size_t& v) {
        int16_t n;
        if (!in_.GetI16(n) || n < 0) {
            return false;
        }
        v = static_cast<std::size_t>(n);
        return true;
    }
    bool U32(uint32_t& v) { return in_.GetU32(v); }
    bool Text(std::size_t n, std::string& out) {
        if (in_.remaining() < n) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(in_.current()), n);
        return in_.Skip(n);
    }
    // A 16-bit length and that many bytes of text, at most `limit` bytes
    // (0: no limit).
    bool L16Text(std::string& out, std::size_t limit = 0) {
        std::size_t n;
        return I16Length(n) && (limit == 0 || n <= limit) && Text(n, out);
    }
    const unsigned char* current() const { return in_.current(); }
    std::size_t remaining() const { return in_.remaining(); }

  private:
    ByteReader in_;
};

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

void Hand(const tagPackageServer& reply, unsigned char** out, long* outLength) {
    long length = 0;
    unsigned char* bytes = EncodeReply(reply, length);
    if (bytes == nullptr) {
        return;
    }
    if (out == nullptr || outLength == nullptr) {
        delete[] bytes;
        return;
    }
    *out = bytes;
    *outLength = length;
}

// Parses the data area of a request and runs its handler. False when the
// data area does not hold the fields its command needs.
bool Dispatch(const tagPackageClient& request, RequestContext& ctx, tagPackageServer& reply) {
    Fields f(request.data, request.dataLength);
    int command = request.command;
    switch (command) {
        case CMD_LOGIN: {
            std::string name;
            std::string digest;
            if (!f.L16Text(name) || !f.L16Text(digest)) {
                return false;
            }
            HandleLogin(ctx, name, digest, reply);
            return true;
        }
        case CMD_REGISTER: {
            std::string name;
            std::string digest;
            std::string email;
            if (!f.L16Text(name, 20) || !f.L16Text(digest, 32) || !f.L16Text(email, 50)) {
                return false;
            }
            HandleRegister(ctx, name, digest, email, reply);
            return true;
        }
        case CMD_VERIFY:
        case CMD_VERIFY_CHANGE: {
            std::string name;
            std::string code;
            if (!f.L16Text(name, 20) || !f.Text(6, code)) {
                return false;
            }
            HandleVerify(ctx, command == CMD_VERIFY, name, Terminated(code), reply);
            return true;
        }
        case CMD_MODIFY_INFO: {
            std::string digest;
            std::size_t n;
            std::string email;
            if (!f.Skip(2) || !f.Text(32, digest) || !f.I16Length(n) || n > 50 ||
                !f.Text(n, email)) {
                return false;
            }
            HandleModify(ctx, false, Terminated(digest), email, reply);
            return true;
        }
        case CMD_MODIFY_PASSWORD: {
            std::string oldDigest;
            std::string newDigest;
            if (!f.Skip(2) || !f.Text(32, oldDigest) || !f.Skip(2) || !f.Text(32, newDigest)) {
                return false;
            }
            HandleModify(ctx, true, Terminated(oldDigest), Terminated(newDigest), reply);
            return true;
        }
        case CMD_FIND_PASSWORD: {
            std::string name;
            std::string email;
            if (!f.L16Text(name, 20) || !f.L16Text(email, 50)) {
                return false;
            }
            HandleFindPassword(ctx, name, email, reply);
            return true;
        }
        case CMD_QUIT: {
            std::string name;
            if (!f.L16Text(name, 20)) {
                return false;
            }
            HandleQuit(ctx, Terminated(name), reply);
            return true;
        }
        case CMD_OPEN:
        case CMD_DOWNLOAD_START:
        case CMD_DOWNLOAD_CHUNK: {
            std::size_t n;
            std::string path;
            uint32_t offset = 0;
            if (!f.Skip(2) || !f.I16Length(n) || !f.Text(n, path)) {
                return false;
            }
            if (command != CMD_OPEN && !f.U32(offset)) {
                return false;
            }
            int32_t user = SessionUser(ctx).value_or(0);
            std::wstring resolved =
                ResolvePath(path, ctx.config.galleryRoot, ctx.config.privateRoot, user);
            if (command == CMD_OPEN) {
                HandleOpen(ctx, resolved, path, reply);
            } else if (command == CMD_DOWNLOAD_START) {
                HandleDownloadStart(resolved, offset, reply);
            } else {
                HandleDownloadChunk(resolved, offset, reply);
            }
            return true;
        }
        case CMD_THUMBNAIL: {
            std::size_t n;
            std::string path;
            if (!f.Skip(2) || !f.I16Length(n) || !f.Text(n, path)) {
                return false;
            }
            int32_t user = SessionUser(ctx).value_or(0);
            HandleThumbnail(ResolvePath(path, ctx.config.galleryRoot, ctx.config.privateRoot, user),
                            reply);
            return true;
        }
        case CMD_DELETE: {
            std::size_t n;
            std::string path;
            if (!f.Skip(2) || !f.I16Length(n) || !f.Text(n, path)) {
                return false;
            }
            int32_t user = SessionUser(ctx).value_or(0);
            HandleDelete(ctx, user, ResolveDeletePath(path, ctx.config.privateRoot, user), reply);
            return true;
        }
        case CMD_UPLOAD_START: {
            UploadStart start;
            std::size_t n;
            if (!f.Skip(2) || !f.Text(32, start.digest) || !f.U32(start.fileSize) ||
                !f.U32(start.resumeOffset) || !f.Skip(6) || !f.I16Length(n) || n > 259 ||
                !f.Text(n, start.fileName)) {
                return false;
            }
            // The digest travels as 32 bytes; it is compared as text.
            start.digest.resize(std::strlen(start.digest.c_str()));
            HandleUploadStart(ctx, start, reply);
            return true;
        }
        case CMD_UPLOAD_CHUNK: {
            std::size_t n;
            std::string name;
            uint32_t unused;
            uint32_t chunkLength;
            if (!f.Skip(2) || !f.I16Length(n) || n > 259 || !f.Text(n, name) || !f.U32(unused) ||
                !f.U32(chunkLength) || chunkLength > f.remaining()) {
                return false;
            }
            HandleUploadChunk(ctx, name, f.current(), chunkLength, reply);
            return true;
        }
        default:
            return false;
    }
}

long Parse(unsigned int socket, void* bytes, int length, unsigned char** reply, long* replyLength) {
    // What needs no shared state happens outside the request lock: the
    // requester's address, the configuration (which guards itself) and the
    // dispatcher's own log lines (the log writer may be called from any thread).
    RequestContext ctx;
    ctx.config = DataReceiver::Load();
    ctx.socket = socket;
    sockaddr_in peer{};
    GetAddrBysock(socket, peer);
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    ctx.address = address;

    auto request = std::make_unique<tagPackageClient>();
    auto answer = std::make_unique<tagPackageServer>();
    bool isMalformed = false;
    const char* label = nullptr;
    {
        std::lock_guard<std::mutex> lock(requestLock);
        std::memset(request.get(), 0, sizeof *request);
        request->languageId = 1033;
        auto malformed = [&] {
            InitReply(*answer, CMD_UPLOAD_START);
            answer->result = RESULT_MALFORMED;
            Hand(*answer, reply, replyLength);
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
                    Hand(*answer, reply, replyLength);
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

}  // namespace parcelwire

extern "C" long ParsePackage(unsigned int socket, void* bytes, int length, unsigned char** reply,
                             long* replyLength, int /*reserved*/) {
    try {
        return parcelwire::Parse(socket, bytes, length, reply, replyLength);
    } catch (...) {
        return length <= 0 ? 1 : 0;
    }
}
