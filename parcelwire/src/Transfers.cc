// The file handlers: listings, downloads, uploads with resume, deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <optional>

#include "ByteWriter.h"
#include "DownloadTable.h"
#include "Handlers.h"
#include "Log.h"
#include "PathResolve.h"
#include "ServiceState.h"
#include "Sessions.h"
#include "UploadTable.h"
#include "depot/Depot.h"
#include "parcelwire/Layouts.h"
#include "platform/coding.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "toolbelt/Toolbelt.h"

namespace parcelwire {

namespace {

constexpr uint32_t kUploadSizeLimit = 31457280;   // 30 MiB per file
constexpr uint64_t kUserFolderLimit = 104857600;  // 100 MiB per user folder

void SetData(tagPackageServer& reply, const ByteWriter& w) {
    std::size_t n = std::min<std::size_t>(w.size(), PACKAGE_SERVER_DATA_MAX);
    std::memcpy(reply.data, w.data(), n);
    reply.dataLength = static_cast<int16_t>(n);
}

// The path part of a failed download reply: its length and the path.
void PathOnly(tagPackageServer& reply, const std::string& path) {
    ByteWriter w;
    w.PutU16(static_cast<uint16_t>(path.size()));
    w.PutBytes(path.data(), path.size());
    SetData(reply, w);
}

std::string Fs(const std::wstring& path) {
    return platform::PathFromWide(path);
}

bool FileDigestEquals(const std::wstring& path, const std::string& digest) {
    std::array<unsigned char, 16> salt{};
    std::string error;
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        return false;
    }
    char out[33] = {};
    if (TavelUtil::_wMD5EncryptFile(path.c_str(), salt.data(), out) != 1) {
        return false;
    }
    return digest == std::string(out, 32);
}

// A free name beside `target` for an older file: the target up to the first
// dot of its file name, a counter, and the extension.
std::wstring FreeNameBeside(const std::wstring& target) {
    std::size_t slash = target.find_last_of(L'/');
    std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    std::size_t dot = target.find(L'.', nameStart);
    std::wstring stem = dot == std::wstring::npos ? target : target.substr(0, dot);
    std::wstring ext;
    if (dot != std::wstring::npos) {
        TavelUtil::FS::GetExtFromPath(target, ext);
    }
    for (unsigned n = 1;; ++n) {
        std::wstring candidate = stem + std::to_wstring(n);
        if (dot != std::wstring::npos) {
            candidate += L"." + ext;
        }
        if (!TavelUtil::FS::IsFileExist(candidate)) {
            return candidate;
        }
    }
}

// A file name a client may upload: a contained path whose last component
// names a file, without control characters.
bool IsUploadName(const std::wstring& name) {
    if (name.empty() || !IsContainedRest(name)) {
        return false;
    }
    // Control characters are no part of a file name on the clients' systems,
    // and would break the log lines that name the file.
    for (wchar_t c : name) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    std::size_t sep = name.find_last_of(L"\\/");
    std::wstring last = sep == std::wstring::npos ? name : name.substr(sep + 1);
    return !last.empty() && last != L".";
}

// The resume files of an upload sit beside its target as target + ".tmp"
// and target + ".dat": a name that ends so could name another upload's
// resume file (and have it moved aside, overwritten or completed with the
// wrong bytes), so no upload may take it. Compared without regard to case,
// as the clients' file systems do.
bool IsResumeFileName(const std::wstring& name) {
    auto endsWith = [&](std::wstring_view suffix) {
        if (name.size() < suffix.size()) {
            return false;
        }
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            wchar_t c = name[name.size() - suffix.size() + i];
            if (std::towlower(static_cast<wint_t>(c)) != static_cast<wint_t>(suffix[i])) {
                return false;
            }
        }
        return true;
    };
    return endsWith(L".tmp") || endsWith(L".dat");
}

// True when `narrow` is text of the server's code page: it converts to wide
// characters and back to the very same bytes. A name that does not would be
// stored under a mangled name that no client can ask for, and two such
// names could land on one file.
bool HoldsInCodePage(const std::string& narrow) {
    return platform::Narrow(platform::Widen(narrow)) == narrow;
}

// The checks every upload start and chunk make of the name sent.
bool IsAcceptedUploadName(const std::string& sent, const std::wstring& name) {
    return IsUploadName(name) && !IsResumeFileName(name) && HoldsInCodePage(sent);
}

// A number the resume file holds; none when the entry is missing or is not
// a decimal number (a missing entry is never taken for 0).
std::optional<uint32_t> SavedNumber(const std::wstring& info, const char* key) {
    std::optional<std::string> text =
        platform::ReadProfileValue(platform::PathFromWide(info), "FileInfo", key);
    if (!text || text->empty() || text->size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

struct UploadPaths {
    std::wstring target;
    std::wstring info;  // target + ".tmp": FileName, FileMD5, Offset, FileSize
    std::wstring data;  // target + ".dat": the bytes received so far
};

UploadPaths PathsFor(const RequestContext& ctx, int32_t user, std::wstring name) {
    std::replace(name.begin(), name.end(), L'\\', L'/');
    UploadPaths p;
    p.target = UserFolder(ctx.config.privateRoot, user) + L"/" + name;
    p.info = p.target + L".tmp";
    p.data = p.target + L".dat";
    return p;
}

// A new resume file of the upload: its name, digest, offset 0 and size,
// every entry or none usable (false when one could not be written).
bool RecordResumeFile(const UploadPaths& p, const std::wstring& name, const UploadStart& start) {
    std::wstring wideDigest = platform::Widen(start.digest);
    return platform::WriteFileAtomically(Fs(p.info), "") &&
           TavelUtil::FS::WriteProfileStringW(L"FileInfo", L"FileName", name.c_str(), p.info) &&
           TavelUtil::FS::WriteProfileStringW(L"FileInfo", L"FileMD5", wideDigest.c_str(),
                                              p.info) &&
           TavelUtil::FS::WriteProfileInt(L"FileInfo", L"Offset", 0, p.info) &&
           TavelUtil::FS::WriteProfileInt(L"FileInfo", L"FileSize",
                                          static_cast<int>(start.fileSize), p.info);
}

bool MakeUserFolder(const RequestContext& ctx, int32_t user) {
    return platform::MakeDirectories(Fs(UserFolder(ctx.config.privateRoot, user)));
}

// --- Uploads kept in the shared tables ------------------------------------------
//
// Several servers feed one upload: its row (owner session, size, offset,
// generation) is in the database, its bytes in the target's ".dat" file in
// the shared private folder, which each chunk opens by name. A chunk is
// written only by the owner session at the row's offset, and the offset
// moves only by a conditional update of that offset in that generation.
//
// Every start and resume gives the upload a new generation and, once that is
// committed, a new ".dat" file (a resume copies the bytes received so far
// into it). A chunk reads the row, opens the file, then reads the row again:
// a chunk still of the older generation either sees the new one and writes
// nothing, or opened the file before it was replaced and writes into the
// replaced file, which nothing reads again. A chunk whose conditional update
// fails has written only at the offset where its generation stood, bytes that
// the next chunk of that upload overwrites. So a finished file holds the
// bytes of one upload only.

// The upload's name in the shared tables: its path under the private root.
std::string SharedTarget(int32_t user, std::wstring name) {
    std::replace(name.begin(), name.end(), L'\\', L'/');
    return std::to_string(user) + "/" + platform::PathFromWide(name);
}

// Replaces `p.data` by a new file holding the first `keep` bytes of the old
// one; false when that cannot be done (nothing replaced).
bool FreshDataFile(const UploadPaths& p, int64_t generation, int64_t keep) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%llx.tmp", static_cast<unsigned long long>(generation));
    std::string fresh = Fs(p.data) + suffix;
    platform::UniqueFd out(
        open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) {
        return false;
    }
    bool ok = true;
    if (keep > 0) {
        platform::UniqueFd in(open(Fs(p.data).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st;
        ok = in && fstat(in.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= keep;
        std::array<unsigned char, 65536> buffer;
        for (off_t at = 0; ok && at < keep;) {
            std::size_t n = static_cast<std::size_t>(
                std::min<int64_t>(static_cast<int64_t>(buffer.size()), keep - at));
            ok = platform::PReadFull(in.Get(), buffer.data(), n, at) == static_cast<ssize_t>(n) &&
                 platform::PWriteAll(out.Get(), buffer.data(), n, at);
            at += static_cast<off_t>(n);
        }
    }
    ok = ok && rename(fresh.c_str(), Fs(p.data).c_str()) == 0;
    if (!ok) {
        unlink(fresh.c_str());
    }
    return ok;
}

void StartSharedUpload(const RequestContext& ctx, int32_t user, const UploadStart& start,
                       const std::wstring& name, const UploadPaths& p, tagPackageServer& reply) {
    ServiceState& state = State();
    std::string target = SharedTarget(user, name);
    std::string targetFs = Fs(p.target);
    std::string targetLog = platform::Narrow(p.target);
    bool resume = start.resumeOffset != 0;
    if (resume) {
        // Told apart first, so that the client hears what is wrong; the
        // claim below checks it again in its transaction.
        UploadRow row;
        StateStatus found = state.FindUpload(target, ctx.cookie, row);
        if (found == StateStatus::kUnavailable) {
            reply.result = RESULT_FAILED;
            PW_LOG_ERROR("query upload in database fail:%s", ctx.address);
            return;
        }
        if (found != StateStatus::kOk || !platform::PathExists(Fs(p.data))) {
            reply.result = RESULT_RESUME_MISSING;
            PW_LOG_ERROR("it's a keeping-on uploading,but the old part can't be find:%s",
                         ctx.address);
            return;
        }
        if (row.announced != start.fileSize || row.received != start.resumeOffset) {
            reply.result =
                row.announced != start.fileSize ? RESULT_RESUME_SIZE : RESULT_RESUME_OFFSET;
            PW_LOG_ERROR(
                "it's a keeping-on uploading,but the old part doesn't match the new part:%s",
                ctx.address);
            return;
        }
    }
    if (user < kFirstUserNumber) {
        reply.result = RESULT_NO_SESSION;
        PW_LOG_ERROR("i can't find the user relating to this cookie:%s", ctx.address);
        return;
    }
    std::wstring folder = UserFolder(ctx.config.privateRoot, user);
    UploadClaim claim;
    claim.target = target;
    claim.user = user;
    claim.cookie = ctx.cookie;
    claim.announced = start.fileSize;
    claim.received = start.resumeOffset;
    claim.stored = platform::IsDirectory(Fs(folder))
                       ? static_cast<int64_t>(TavelUtil::FS::GetDirSize(folder))
                       : 0;
    claim.quota = static_cast<int64_t>(kUserFolderLimit);
    claim.resume = resume;
    int64_t generation = 0;
    switch (state.ClaimUpload(claim, generation)) {
        case StateStatus::kOk:
            break;
        case StateStatus::kOverQuota:
            reply.result = RESULT_QUOTA;
            PW_LOG_ERROR("upload request denied, reaching the ceiling of volume.");
            return;
        case StateStatus::kBusy:
            reply.result = RESULT_FAILED;
            PW_LOG_WARN("upload refused, the file is being uploaded by another client:%s",
                        ctx.address);
            return;
        case StateStatus::kMismatch:
            reply.result = RESULT_RESUME_OFFSET;
            PW_LOG_ERROR(
                "it's a keeping-on uploading,but the old part doesn't match the new part:%s",
                ctx.address);
            return;
        default:
            reply.result = RESULT_FAILED;
            PW_LOG_ERROR("keep upload in database fail:%s", ctx.address);
            return;
    }
    // From here on the upload is this start's; a start that fails gives it up.
    auto giveUp = [&](int result) {
        state.FinishUpload(target, ctx.cookie);
        reply.result = static_cast<int16_t>(result);
    };
    MakeUserFolder(ctx, user);
    struct stat st;
    if (lstat(targetFs.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            giveUp(RESULT_FAILED);
            return;
        }
        if (FileDigestEquals(p.target, start.digest)) {
            giveUp(RESULT_SAME_FILE);
            PW_LOG_WARN("the same file already uploaded before.");
            return;
        }
        std::wstring aside = FreeNameBeside(p.target);
        if (rename(targetFs.c_str(), Fs(aside).c_str()) != 0) {
            giveUp(RESULT_FAILED);
            return;
        }
    }
    if (!resume) {
        // The resume file names the upload for people and for a server that
        // keeps its state in the process; the row holds its offset here.
        bool recorded = RecordResumeFile(p, name, start);
        if (!recorded) {
            unlink(Fs(p.info).c_str());
            PW_LOG_ERROR("can't record the upload to resume:%s", targetLog.c_str());
            giveUp(RESULT_FAILED);
            return;
        }
    }
    if (!FreshDataFile(p, generation, start.resumeOffset)) {
        if (resume) {
            giveUp(RESULT_RESUME_MISSING);
            PW_LOG_ERROR("it's a keeping-on uploading,but the old part can't be find:%s",
                         ctx.address);
        } else {
            giveUp(RESULT_FAILED);
        }
        return;
    }
    if (!resume) {
        PW_LOG_USER("begin uploading file :%s,cookie: %d", targetLog.c_str(), user);
    }
    reply.result = RESULT_OK;
}

void ContinueSharedUpload(const RequestContext& ctx, int32_t user, const std::string& fileName,
                          const std::wstring& name, uint32_t sentOffset, const unsigned char* chunk,
                          std::size_t length, const UploadPaths& p, tagPackageServer& reply) {
    ServiceState& state = State();
    std::string target = SharedTarget(user, name);
    std::string targetFs = Fs(p.target);
    std::string targetLog = platform::Narrow(p.target);
    auto noUpload = [&] {
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("no request uploading:%s", targetLog.c_str());
    };
    auto unavailable = [&] {
        reply.result = RESULT_FAILED;
        PW_LOG_ERROR("query upload in database fail:%s", ctx.address);
    };
    UploadRow row;
    StateStatus found = state.FindUpload(target, ctx.cookie, row);
    if (found == StateStatus::kUnavailable) {
        unavailable();
        return;
    }
    // A chunk that says it belongs elsewhere comes from another upload of
    // the target (clients that send no offset send 0, which is not checked).
    if (found != StateStatus::kOk || !row.mine ||
        (sentOffset != 0 && static_cast<int64_t>(sentOffset) != row.received)) {
        noUpload();
        return;
    }
    int64_t newOffset = row.received + static_cast<int64_t>(length);
    platform::UniqueFd data(open(Fs(p.data).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    UploadRow again;
    found = data ? state.FindUpload(target, ctx.cookie, again) : StateStatus::kNotFound;
    if (found == StateStatus::kUnavailable) {
        unavailable();
        return;
    }
    if (found != StateStatus::kOk || !again.mine || again.generation != row.generation ||
        again.received != row.received) {
        noUpload();  // started anew, resumed or fed meanwhile
        return;
    }
    // A failed write leaves the upload where it stood, to be resumed.
    if (newOffset > 0x7FFFFFFF ||
        !platform::PWriteAll(data.Get(), chunk, length, static_cast<off_t>(row.received))) {
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("write uploading file error file name :%s", fileName.c_str());
        return;
    }
    data.Reset();
    StateStatus moved = state.AdvanceUpload(target, ctx.cookie, row.received,
                                            static_cast<int64_t>(length), row.generation);
    if (moved == StateStatus::kUnavailable) {
        unavailable();
        return;
    }
    if (moved != StateStatus::kOk) {
        noUpload();
        return;
    }
    reply.result = RESULT_OK;
    if (newOffset < row.announced) {
        return;
    }
    // Complete: the received data takes the target's name in one atomic
    // step. When that fails the upload stays, to be resumed, and the client
    // is told.
    if (rename(Fs(p.data).c_str(), targetFs.c_str()) != 0) {
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("write uploading file error file name :%s", fileName.c_str());
        return;
    }
    state.FinishUpload(target, ctx.cookie);
    unlink(Fs(p.info).c_str());
    PW_LOG_USER("uploading data success, file name:%s;user:%d", targetLog.c_str(), user);
}

}  // namespace

void SetOpenFileLimits(std::size_t uploads, std::size_t readFiles) {
    {
        std::lock_guard lock(RequestLock());
        UploadTable::Instance().SetCapacity(uploads);
    }
    SetOpenFileCapacity(readFiles);
}

std::mutex& RequestLock() {
    static std::mutex lock;
    return lock;
}

std::optional<int32_t> SessionUser(const RequestContext& ctx) {
    if (!ctx.session) {
        if (ctx.cookie.empty()) {
            ctx.session = std::optional<int32_t>();  // no cookie, nothing to check
        } else {
            int32_t user = 0;
            StateStatus status = State().CheckSession(ctx.address, ctx.cookie, nullptr, user);
            ctx.sessionUnknown = status == StateStatus::kUnavailable;
            ctx.session = status == StateStatus::kOk ? std::optional(user) : std::nullopt;
        }
    }
    return *ctx.session;
}

void RefuseWithoutSession(const RequestContext& ctx, tagPackageServer& reply) {
    if (ctx.sessionUnknown) {
        reply.result = RESULT_FAILED;
        PW_LOG_ERROR("query session in database fail:%s", ctx.address);
    } else {
        reply.result = RESULT_NO_SESSION;
    }
}

void HandleOpen(const RequestContext& ctx, const std::wstring& resolved, std::string_view sent,
                tagPackageServer& reply) {
    if (resolved.empty()) {
        reply.result = RESULT_FAILED;
        return;
    }
    if (!ctx.cookie.empty() && !SessionUser(ctx)) {
        RefuseWithoutSession(ctx, reply);
        PW_LOG_WARN("the cookie is not in record:%s", ctx.address);
        return;
    }
    unsigned char* buffer = nullptr;
    long length = 0;
    int count = 0;
    unsigned char digest[32] = {};
    GetFileDirBuf(resolved, &buffer, &length, &count, digest);
    std::unique_ptr<unsigned char[]> owned(buffer);

    ByteWriter w;
    w.PutU16(0);
    w.PutBytes(digest, sizeof digest);
    w.PutU16(static_cast<uint16_t>(sent.size()));
    w.PutBytes(sent.data(), sent.size());
    // A listing that does not fit is cut after the last whole entry, and the
    // count says how many entries were sent.
    std::size_t room = PACKAGE_SERVER_DATA_MAX - w.size() - 2;
    std::size_t used = 0;
    int sentEntries = 0;
    while (sentEntries < count && used + 10 <= static_cast<std::size_t>(length)) {
        std::size_t nameLength = platform::DecodeFixed16(buffer + used + 8);
        std::size_t entry = 10 + nameLength;
        if (used + entry > static_cast<std::size_t>(length) || used + entry > room) {
            break;
        }
        used += entry;
        ++sentEntries;
    }
    w.PutU16(static_cast<uint16_t>(sentEntries));
    w.PutBytes(buffer, used);
    SetData(reply, w);
}

void HandleDownloadStart(const RequestContext& ctx, const std::wstring& resolved, uint32_t offset,
                         tagPackageServer& reply) {
    if (resolved.empty()) {
        reply.result = RESULT_FAILED;
        return;
    }
    std::string path = platform::Narrow(resolved);
    long size = 0;
    long chunks = 0;
    uint64_t identity = 0;
    if (GetDownloadInfo(resolved, &size, &chunks, static_cast<long>(offset), 0) != 0 ||
        size > 0xFFFFFFFFL || GetDownloadIdentity(resolved, identity) != 0) {
        reply.result = RESULT_FAILED;
        PathOnly(reply, path);
        return;
    }
    // The chunks that follow must come from this file.
    DownloadTable::Instance().Start(DownloadTable::Key(ctx.cookie, ctx.address, path), identity);
    ByteWriter w;
    w.PutU16(0);
    w.PutU16(static_cast<uint16_t>(path.size()));
    w.PutBytes(path.data(), path.size());
    w.PutU32(static_cast<uint32_t>(size));
    w.PutU16(0);
    w.PutU32(static_cast<uint32_t>(chunks));
    SetData(reply, w);
}

void HandleDownloadChunk(const RequestContext& ctx, const std::wstring& resolved, uint32_t offset,
                         tagPackageServer& reply, DepotFileSpan* deferred) {
    if (resolved.empty()) {
        reply.result = RESULT_FAILED;
        return;
    }
    std::string path = platform::Narrow(resolved);
    // The resolved path is at most 1020 bytes, so a whole chunk always fits.
    std::size_t head = 4 + path.size();
    platform::EncodeFixed16(reply.data, 0);
    platform::EncodeFixed16(reply.data + 2, static_cast<uint16_t>(path.size()));
    std::memcpy(reply.data + 4, path.data(), path.size());
    DepotFileSpan span;
    bool ok = head + PACKAGE_CHUNK_SIZE <= PACKAGE_SERVER_DATA_MAX &&
              GetDownloadSpan(resolved, static_cast<long>(offset), PACKAGE_CHUNK_SIZE, span) == 0 &&
              DownloadTable::Instance().Continues(DownloadTable::Key(ctx.cookie, ctx.address, path),
                                                  span.identity);
    if (ok && deferred == nullptr) {
        ok = platform::PReadFull(span.fd, reply.data + head, span.length,
                                 static_cast<off_t>(span.offset)) ==
             static_cast<ssize_t>(span.length);
    }
    if (!ok) {
        std::memset(reply.data, 0, sizeof reply.data);
        reply.result = RESULT_FAILED;
        PathOnly(reply, path);
        return;
    }
    reply.dataLength = static_cast<int16_t>(head + span.length);
    if (deferred != nullptr) {
        *deferred = std::move(span);
    }
}

void HandleUploadStart(const RequestContext& ctx, const UploadStart& start,
                       tagPackageServer& reply) {
    std::optional<int32_t> user = SessionUser(ctx);
    if (!user) {
        RefuseWithoutSession(ctx, reply);
        PW_LOG_WARN("i can't find the user relating to this cookie:%s", ctx.address);
        return;
    }
    std::wstring name = platform::Widen(start.fileName);
    if (!IsAcceptedUploadName(start.fileName, name)) {
        reply.result = RESULT_FAILED;
        return;
    }
    if (start.fileSize > kUploadSizeLimit) {
        reply.result = RESULT_TOO_LARGE;
        PW_LOG_WARN("upload file size exceed limit:%s", ctx.address);
        return;
    }
    UploadPaths p = PathsFor(ctx, *user, name);
    if (State().Shared()) {
        StartSharedUpload(ctx, *user, start, name, p, reply);
        return;
    }
    UploadTable& uploads = UploadTable::Instance();
    std::string targetFs = Fs(p.target);
    std::string targetLog = platform::Narrow(p.target);

    // The upload this start may take over: its chunks are held off (its
    // writing lock, taken before the request lock) until it is replaced, so
    // no chunk of it lands in the files this start makes.
    std::shared_ptr<Upload> previous;
    std::unique_lock<std::mutex> previousWriting;
    std::unique_lock<std::mutex> lock(RequestLock());
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Upload> found = uploads.Find(targetFs);
        if (found == previous) {
            break;
        }
        if (attempt == 3) {  // other starts of the same target keep racing this one
            reply.result = RESULT_FAILED;
            return;
        }
        lock.unlock();
        previousWriting = found ? std::unique_lock(found->writing) : std::unique_lock<std::mutex>();
        previous = std::move(found);
        lock.lock();
    }

    // The folder's files, and what the user's other active uploads have
    // announced but not yet stored, count toward the quota.
    std::wstring folder = UserFolder(ctx.config.privateRoot, *user);
    uint64_t stored = platform::IsDirectory(Fs(folder)) ? TavelUtil::FS::GetDirSize(folder) : 0;
    if (stored + uploads.Reserved(*user, targetFs) + static_cast<uint64_t>(start.fileSize) >
        kUserFolderLimit) {
        reply.result = RESULT_QUOTA;
        PW_LOG_ERROR("upload request denied, reaching the ceiling of volume.");
        return;
    }
    if (*user < kFirstUserNumber) {
        reply.result = RESULT_NO_SESSION;
        PW_LOG_ERROR("i can't find the user relating to this cookie:%s", ctx.address);
        return;
    }
    // A new upload of a target whose upload is still active (another client
    // of the session is sending it) would mix two files: refused. A resume
    // continues it, whichever connection or later session sends it.
    if (previous != nullptr && start.resumeOffset == 0 && uploads.Active(*previous)) {
        reply.result = RESULT_FAILED;
        PW_LOG_WARN("upload refused, the file is being uploaded by another client:%s", ctx.address);
        return;
    }
    MakeUserFolder(ctx, *user);

    struct stat st;
    if (lstat(targetFs.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            reply.result = RESULT_FAILED;
            return;
        }
        if (FileDigestEquals(p.target, start.digest)) {
            reply.result = RESULT_SAME_FILE;
            PW_LOG_WARN("the same file already uploaded before.");
            return;
        }
        std::wstring aside = FreeNameBeside(p.target);
        if (rename(targetFs.c_str(), Fs(aside).c_str()) != 0) {
            reply.result = RESULT_FAILED;
            return;
        }
    }

    platform::UniqueFd fd;
    if (start.resumeOffset != 0) {
        std::optional<uint32_t> savedOffset = SavedNumber(p.info, "Offset");
        std::optional<uint32_t> savedSize = SavedNumber(p.info, "FileSize");
        if (!savedOffset || !savedSize || !platform::PathExists(Fs(p.data))) {
            reply.result = RESULT_RESUME_MISSING;
            PW_LOG_ERROR("it's a keeping-on uploading,but the old part can't be find:%s",
                         ctx.address);
            return;
        }
        if (*savedSize != start.fileSize) {
            reply.result = RESULT_RESUME_SIZE;
            PW_LOG_ERROR(
                "it's a keeping-on uploading,but the old part doesn't match the new part:%s",
                ctx.address);
            return;
        }
        if (*savedOffset != start.resumeOffset) {
            reply.result = RESULT_RESUME_OFFSET;
            PW_LOG_ERROR(
                "it's a keeping-on uploading,but the old part doesn't match the new part:%s",
                ctx.address);
            return;
        }
        fd.Reset(open(Fs(p.data).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    } else {
        // Without every entry of the resume file a chunk would go to the
        // wrong place or complete the file too early: a start that cannot
        // write them all fails and leaves no resume file.
        bool recorded = RecordResumeFile(p, name, start);
        if (recorded) {
            fd.Reset(open(Fs(p.data).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          0644));
        } else {
            unlink(Fs(p.info).c_str());
            PW_LOG_ERROR("can't record the upload to resume:%s", targetLog.c_str());
        }
        if (fd) {
            PW_LOG_USER("begin uploading file :%s,cookie: %d", targetLog.c_str(), *user);
        }
    }
    if (previous != nullptr) {
        previous->ended = true;  // its files are this start's now
    }
    if (!fd) {
        uploads.Remove(targetFs);
        reply.result = RESULT_FAILED;
        return;
    }
    auto upload = std::make_shared<Upload>();
    upload->data = std::move(fd);
    upload->user = *user;
    upload->cookie = ctx.cookie;
    upload->announced = start.fileSize;
    upload->received = start.resumeOffset;
    uploads.Touch(*upload);
    uploads.Insert(targetFs, std::move(upload));
    reply.result = RESULT_OK;
}

void HandleUploadChunk(const RequestContext& ctx, const std::string& fileName, uint32_t sentOffset,
                       const unsigned char* chunk, std::size_t length, tagPackageServer& reply) {
    std::optional<int32_t> user = SessionUser(ctx);
    if (!user || *user < kFirstUserNumber) {
        RefuseWithoutSession(ctx, reply);
        PW_LOG_WARN("the cookie is not in record:%s", ctx.address);
        return;
    }
    std::wstring name = platform::Widen(fileName);
    if (!IsAcceptedUploadName(fileName, name)) {
        reply.result = RESULT_FAILED;
        return;
    }
    MakeUserFolder(ctx, *user);
    UploadPaths p = PathsFor(ctx, *user, name);
    if (State().Shared()) {
        ContinueSharedUpload(ctx, *user, fileName, name, sentOffset, chunk, length, p, reply);
        return;
    }
    std::string targetFs = Fs(p.target);
    std::string targetLog = platform::Narrow(p.target);

    UploadTable& uploads = UploadTable::Instance();
    std::shared_ptr<Upload> upload;
    {
        std::lock_guard lock(RequestLock());
        upload = uploads.Find(targetFs);
    }
    // The session that started or resumed the upload feeds it, from any
    // connection.
    if (upload == nullptr || upload->cookie != ctx.cookie) {
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("no request uploading:%s", targetLog.c_str());
        return;
    }
    // The data is written without the request lock; the upload's own lock
    // keeps its chunks in order.
    std::lock_guard writing(upload->writing);
    if (upload->ended) {  // a start took the target over meanwhile
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("no request uploading:%s", targetLog.c_str());
        return;
    }
    auto dropUpload = [&] {
        std::lock_guard lock(RequestLock());
        upload->ended = true;
        if (uploads.Find(targetFs) == upload) {
            uploads.Remove(targetFs);
        }
    };
    std::optional<uint32_t> fileSize = SavedNumber(p.info, "FileSize");
    std::optional<uint32_t> offset = SavedNumber(p.info, "Offset");
    // Chunks are stored where the upload stands. A chunk that says it
    // belongs elsewhere comes from another upload of the target (a client of
    // the session that went quiet while another started the target anew):
    // it is refused, and the upload it reached goes on. (Clients that send
    // no offset send 0, which is not checked.)
    if (offset && sentOffset != 0 && sentOffset != *offset) {
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("no request uploading:%s", targetLog.c_str());
        return;
    }
    uint64_t newOffset = static_cast<uint64_t>(offset.value_or(0)) + length;
    if (!fileSize || !offset ||
        !platform::PWriteAll(upload->data.Get(), chunk, length, static_cast<off_t>(*offset)) ||
        newOffset > 0x7FFFFFFF ||
        !TavelUtil::FS::WriteProfileInt(L"FileInfo", L"Offset", static_cast<int>(newOffset),
                                        p.info)) {
        dropUpload();
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("write uploading file error file name :%s", fileName.c_str());
        return;
    }
    upload->received = newOffset;
    uploads.Touch(*upload);
    reply.result = RESULT_OK;
    if (newOffset < *fileSize) {
        return;
    }
    // Complete: the received data takes the target's name in one atomic step.
    // When that fails the resume files stay, and the client is told.
    dropUpload();
    if (rename(Fs(p.data).c_str(), targetFs.c_str()) != 0) {
        reply.result = RESULT_NO_UPLOAD;
        PW_LOG_ERROR("write uploading file error file name :%s", fileName.c_str());
        return;
    }
    unlink(Fs(p.info).c_str());
    PW_LOG_USER("uploading data success, file name:%s;user:%d", targetLog.c_str(), *user);
}

void HandleDelete(const RequestContext&, int32_t user, const std::wstring& resolved,
                  tagPackageServer& reply) {
    std::lock_guard lock(RequestLock());
    if (!resolved.empty() && unlink(Fs(resolved).c_str()) == 0) {
        reply.result = RESULT_OK;
        PW_LOG_USER("Delete uploading file OK,User ID:%d", user);
        return;
    }
    reply.result = RESULT_FAILED;
    PW_LOG_WARN("Delete uploading file fail,User ID:%d", user);
}

}  // namespace parcelwire
