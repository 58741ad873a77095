// The file commands: ls, get, put, rm, thumb.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "client.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "progress.h"
#include "toolbelt/Toolbelt.h"

namespace resource_client {

namespace {

// This is 30 * 1024 * 1024, which Put's message also spells out as 30 MiB. It keeps sizes and
// offsets within the 32-bit fields of the upload requests.
constexpr uint64_t kUploadLimit = 31457280;  // the server's limit per file
// Size requests a listing sends before it reads their replies.
constexpr std::size_t kPipelineDepth = 64;

// Used for output only. Paths sent back to the server are built from the name exactly as the
// listing gave it.
std::string FromCodePage(const std::string& text) {
    return platform::ToUtf8(platform::Widen(text));
}

// The server path of a typed path, or a usage error. A path of the user's
// folder needs a session.
std::optional<std::string> Resolve(const Context& c, const std::string& typed, bool& isPrivate,
                                   int& status) {
    // ServerPath also sets isPrivate, which the callers use to decide whether the cookie is sent.
    // The status is written only when no path is returned.
    std::optional<std::string> path = ServerPath(typed, isPrivate);
    if (!path) {
        status = Usage("'" + typed +
                       "' is not a server path: start it with Rootlist (the gallery) or "
                       "Private (your folder)");
        return std::nullopt;
    }
    if (isPrivate && c.Cookie().empty()) {
        status = Fail(typed + " is in your folder: log in first (resource-client login NAME)");
        return std::nullopt;
    }
    return path;
}

// The command is passed along because the text for a result is looked up by command and result
// together.
std::string Failure(const std::string& what, const parcelwire::Reply& reply, int command) {
    return what + ": " + parcelwire::DescribeResult(command, reply.result);
}

}  // namespace

// ---------------------------------------------------------------- ls

int List(Context& c, const Args& a) {
    // One request fetches the entries. The sizes are then asked for separately, with a download
    // start for each file that will be shown.
    bool isPrivate = false;
    int status = kFailed;
    std::optional<std::string> path = Resolve(c, a[0], isPrivate, status);
    if (!path) {
        return status;
    }
    // The gallery needs no cookie, so a stale session never stands in its way.
    c.connection.SetCookie(isPrivate ? c.Cookie() : "");
    parcelwire::Reply reply;
    if (!c.Call(CMD_OPEN, parcelwire::PathRequest{*path}, reply)) {
        return kFailed;
    }
    if (reply.result != RESULT_OK) {
        return Fail(Failure("cannot list " + a[0], reply, CMD_OPEN));
    }
    parcelwire::ListingReply listing;
    if (!parcelwire::ReadListingReply(reply.data, listing)) {
        return Fail("cannot list " + a[0] + ": the server sent a broken listing");
    }
    // Every folder lists "." and ".."; a folder that does not exist lists nothing.
    if (listing.entries.empty()) {
        return Fail("cannot list " + a[0] + ": no such folder");
    }
    // A set, so that the search for unfinished uploads can look up a partner name directly.
    std::set<std::string> names;
    for (const auto& e : listing.entries) {
        names.insert(e.name);
    }
    // An unfinished upload keeps NAME.tmp and NAME.dat beside its target;
    // they are the server's, not the user's files.
    std::set<std::string> unfinished;
    if (isPrivate) {
        for (const std::string& n : names) {
            // Both files must be there: "a.txt.tmp" with "a.txt.dat" marks "a.txt" as unfinished,
            // while "a.txt.tmp" alone stays an ordinary file. The length test keeps a bare ".tmp"
            // out and the subtraction from wrapping.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0 &&
                names.count(n.substr(0, n.size() - 4) + ".dat") != 0) {
                unfinished.insert(n.substr(0, n.size() - 4));
            }
        }
    }
    // These point into listing.entries, which must not change until the rows are printed.
    std::vector<const parcelwire::ListingEntry*> shown;
    for (const auto& e : listing.entries) {
        if (e.name == "." || e.name == "..") {
            continue;
        }
        // In the gallery the set is empty, so nothing is hidden there.
        bool resumeFile = e.name.size() > 4 &&
                          unfinished.count(e.name.substr(0, e.name.size() - 4)) != 0 &&
                          (e.name.ends_with(".tmp") || e.name.ends_with(".dat"));
        if (!resumeFile) {
            shown.push_back(&e);
        }
    }
    // The sizes of the files: download starts, sent in batches and read in order.
    std::vector<std::string> sizes(shown.size(), "-");
    // Positions in shown rather than names, so each size lands in its own row and folders keep
    // their "-".
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!shown[i]->IsFolder()) {
            files.push_back(i);
        }
    }
    std::string error;
    for (std::size_t first = 0; first < files.size(); first += kPipelineDepth) {
        // With 150 files the batches are 64, 64 and 22. Reading a batch's replies before sending
        // the next limits how many requests are unanswered at one time.
        std::size_t last = std::min(files.size(), first + kPipelineDepth);
        for (std::size_t k = first; k < last; ++k) {
            parcelwire::DownloadRequest request{*path + "\\" + shown[files[k]]->name, 0};
            if (!c.connection.Send(CMD_DOWNLOAD_START, request, error)) {
                return Fail(error);
            }
        }
        for (std::size_t k = first; k < last; ++k) {
            // A reply is matched to its file by position alone. Each one has to be received, even
            // for a file that failed, or the sizes after it would land beside the wrong names.
            if (!c.connection.Receive(reply, error)) {
                return Fail(error);
            }
            parcelwire::DownloadStartReply start;
            // A file whose size can't be had gets "?" and the listing goes on; only a failed
            // connection ends it.
            sizes[files[k]] =
                reply.result == RESULT_OK && parcelwire::ReadDownloadStartReply(reply.data, start)
                    ? std::to_string(start.fileSize)
                    : "?";
        }
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        std::printf("%-4s %12s  %s\n", shown[i]->IsFolder() ? "dir" : "file", sizes[i].c_str(),
                    FromCodePage(shown[i]->name).c_str());
    }
    // These go to standard error, so standard output holds nothing but the rows.
    for (const std::string& n : unfinished) {
        std::fprintf(stderr, "resource-client: unfinished upload: %s (run put again to resume)\n",
                     FromCodePage(n).c_str());
    }
    return kOk;
}

// ---------------------------------------------------------------- get

int Get(Context& c, const Args& a) {
    const std::string& typed = a[0];
    bool isPrivate = false;
    int status = kFailed;
    std::optional<std::string> path = Resolve(c, typed, isPrivate, status);
    if (!path) {
        return status;
    }
    std::string name = LastComponent(typed);
    std::string dest = a.size() > 1 ? a[1] : name;
    const bool toStdout = dest == "-";
    // A trailing slash means a folder even if none exists yet, so "out/" with "Rootlist/a.txt"
    // gives "out/a.txt". A missing folder then shows up as a failure to open the partial file.
    if (!toStdout && (platform::IsDirectory(dest) || dest.ends_with('/'))) {
        dest = (dest.ends_with('/') ? dest : dest + "/") + name;
    }
    c.connection.SetCookie(isPrivate ? c.Cookie() : "");
    parcelwire::Reply reply;
    // The start is asked at 0 even when a partial file exists, because only the size is needed
    // from it. Each chunk request carries its own offset.
    if (!c.Call(CMD_DOWNLOAD_START, parcelwire::DownloadRequest{*path, 0}, reply)) {
        return kFailed;
    }
    if (reply.result != RESULT_OK) {
        return Fail(Failure("cannot download " + typed, reply, CMD_DOWNLOAD_START));
    }
    parcelwire::DownloadStartReply start;
    if (!parcelwire::ReadDownloadStartReply(reply.data, start)) {
        return Fail("cannot download " + typed + ": the server sent a broken reply");
    }
    const uint64_t size = start.fileSize;

    // The data goes to DEST.part until it is whole; a new run resumes at its
    // last whole chunk. Standard output gets the bytes as they come.
    std::string part = dest + ".part";
    uint64_t offset = 0;
    platform::UniqueFd out;
    if (toStdout) {
        // A duplicate, so closing it leaves the program's own standard output open.
        out.Reset(dup(STDOUT_FILENO));
    } else {
        // No partial file counts as 0 bytes. Rounding down drops a chunk that was only partly
        // written: if a chunk were 1000 bytes, 2500 kept bytes would resume at 2000. An offset
        // equal to the size skips the loop below and goes straight to the rename.
        offset = platform::FileSize(part).value_or(0);
        offset -= offset % PACKAGE_CHUNK_SIZE;
        if (offset > size) {
            offset = 0;
        }
        // O_TRUNC is left out because it would discard the bytes to resume from. The ftruncate
        // call cuts the file to the resume point instead, and empties it when the offset is 0.
        out.Reset(open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (out && ftruncate(out.Get(), static_cast<off_t>(offset)) != 0) {
            out.Reset();
        }
    }
    if (!out) {
        return Fail("cannot write " + (toStdout ? std::string("standard output") : part) + ": " +
                    std::strerror(errno));
    }
    if (offset > 0 && !c.quiet) {
        std::fprintf(stderr, "resource-client: resuming %s at %llu bytes\n", dest.c_str(),
                     static_cast<unsigned long long>(offset));
    }
    // What stays behind when the download stops early: a partial file only
    // when it holds something to resume from.
    auto stop = [&](const std::string& message) {
        if (!toStdout) {
            if (offset == 0) {
                unlink(part.c_str());
            } else {
                return Fail(message + " (" + std::to_string(offset) + " bytes kept in " + part +
                            "; run the same command again to resume)");
            }
        }
        return Fail(message);
    };
    Progress bar("get " + (toStdout ? name : dest), size, offset, c.quiet);
    unsigned long chunks = 0;
    std::string error;
    while (offset < size) {
        // Tested before the next request, so exactly N chunks have been written by then. The
        // partial file is left in place for the next run, without going through stop.
        if (c.maxChunks != 0 && chunks == c.maxChunks) {
            bar.Finish(false);
            return kStopped;
        }
        // The error comes back as text, so the bar's line can be ended before the message is
        // printed.
        if (!c.connection.Call(CMD_DOWNLOAD_CHUNK,
                               parcelwire::DownloadRequest{*path, static_cast<uint32_t>(offset)},
                               reply, error)) {
            bar.Finish(false);
            return stop("download of " + typed + " failed: " + error);
        }
        parcelwire::ChunkReply chunk;
        if (reply.result != RESULT_OK) {
            bar.Finish(false);
            return stop(
                Failure("download of " + typed + " failed at byte " + std::to_string(offset), reply,
                        CMD_DOWNLOAD_CHUNK));
        }
        // An empty chunk would leave the offset where it is and repeat the same request forever.
        // One longer than the remainder would write past the announced size.
        if (!parcelwire::ReadChunkReply(reply.data, chunk) || chunk.bytes.empty() ||
            chunk.bytes.size() > size - offset) {
            bar.Finish(false);
            return stop("download of " + typed + " failed at byte " + std::to_string(offset) +
                        ": the file changed on the server");
        }
        // A reopened partial file starts at position 0, so each chunk is written at its explicit
        // offset. Standard output may be a pipe, which has no positions, and is written in
        // sequence.
        bool written = toStdout
                           ? platform::WriteAll(out.Get(), chunk.bytes.data(), chunk.bytes.size())
                           : platform::PWriteAll(out.Get(), chunk.bytes.data(), chunk.bytes.size(),
                                                 static_cast<off_t>(offset));
        if (!written) {
            // Ending the bar prints, which may change errno, so it is copied first.
            int saved = errno;
            bar.Finish(false);
            return stop("cannot write " + (toStdout ? std::string("standard output") : part) +
                        ": " + std::strerror(saved));
        }
        offset += chunk.bytes.size();
        ++chunks;
        bar.Update(offset);
    }
    if (!toStdout) {
        // The order matters: the data is flushed and the file closed before the rename gives it
        // the final name, and a failure in either step prevents the rename. Until then an older
        // file at that name is untouched. An empty download also ends here, with an empty partial
        // file renamed.
        if (fsync(out.Get()) != 0 || !out.Close() || std::rename(part.c_str(), dest.c_str()) != 0) {
            int saved = errno;
            bar.Finish(false);
            return Fail("cannot write " + dest + ": " + std::strerror(saved));
        }
    }
    bar.Finish(true);
    return kOk;
}

// ---------------------------------------------------------------- put

int Put(Context& c, const Args& a) {
    const std::string& file = a[0];
    std::string name = a.size() > 1 ? a[1] : LastComponent(file);
    std::string wireName = InCodePage(name);
    // The check runs on the encoded bytes that will be sent, and slashes become the separator used
    // in server paths.
    for (char& ch : wireName) {
        if (ch == '/') {
            ch = '\\';
        }
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
            return Fail("a file name cannot hold control characters");
        }
    }
    // The limit counts encoded bytes, which can be more than the characters typed.
    if (wireName.size() > parcelwire::kFileNameMax) {
        return Fail("the file name has " + std::to_string(wireName.size()) +
                    " bytes; the server takes at most " + std::to_string(parcelwire::kFileNameMax));
    }
    platform::UniqueFd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Something that opens but isn't a regular file, such as a folder, sets no errno, so it
        // gets its own wording.
        return Fail("cannot read " + file + ": " +
                    (in && !S_ISREG(st.st_mode) ? "not a file" : std::strerror(errno)));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kUploadLimit) {
        return Fail(file + " has " + std::to_string(size) +
                    " bytes; the server takes files of at most 30 MiB (" +
                    std::to_string(kUploadLimit) + " bytes)");
    }
    std::string cookie = c.Cookie();
    if (cookie.empty()) {
        return Fail("uploading needs a session: log in first (resource-client login NAME)");
    }
    std::array<unsigned char, 16> salt{};
    std::string error;
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        return Fail(error);
    }
    // Room for the 32 hexadecimal digits of an MD5 digest and the closing zero.
    char digest[33] = {};
    if (size > 0) {
        std::wstring wide = platform::FromUtf8(file);
        if (TavelUtil::_wMD5EncryptFile(wide.c_str(), salt.data(), digest) != 1) {
            return Fail("cannot read " + file);
        }
    } else {
        // An empty file gets the digest of zero bytes, with the same salt.
        TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>(""), 0, salt.data(),
                                 digest);
    }

    UploadState state;
    // The key ties a saved offset to one server, one content and one name. If the file is edited
    // its digest changes, so the offset saved for the old content is not picked up.
    const std::string key = c.host + ":" + std::to_string(c.port) + " " + std::to_string(size) +
                            " " + digest + " " + name;
    // The name travels in each chunk request, so the room for data depends on its length. The same
    // name gives the same chunk size in a later run, which the one-chunk-further attempt below
    // relies on.
    const std::size_t chunkSize = parcelwire::ChunkRoom(wireName.size());
    c.connection.SetCookie(cookie);
    parcelwire::Reply reply;
    // False means that the exchange itself failed. Whether the server accepted the offset is left
    // in reply, for ReadUploadStartReply to judge.
    auto startAt = [&](uint64_t offset) {
        if (!c.Call(CMD_UPLOAD_START,
                    parcelwire::UploadStartRequest{digest, static_cast<uint32_t>(size),
                                                   static_cast<uint32_t>(offset), wireName},
                    reply)) {
            return false;
        }
        return true;
    };
    // Up to three starts follow: at the saved offset, one chunk further, and at 0. An offset
    // beyond the end of the file is dropped at once.
    uint64_t offset = state.Offset(key);
    if (offset > size) {
        offset = 0;
    }
    if (!startAt(offset)) {
        return kFailed;
    }
    auto outcome = parcelwire::ReadUploadStartReply(reply);
    if (outcome == parcelwire::UploadStartOutcome::ResumeMismatch &&
        reply.result == RESULT_RESUME_OFFSET) {
        // The last chunk may have reached the server after this client
        // stopped counting: the server is then exactly one chunk further.
        uint64_t next = std::min<uint64_t>(offset + chunkSize, size);
        if (!startAt(next)) {
            return kFailed;
        }
        outcome = parcelwire::ReadUploadStartReply(reply);
        // The offset moves only if the server agrees. Another mismatch leads to the restart from 0
        // below.
        if (outcome == parcelwire::UploadStartOutcome::Ready) {
            offset = next;
        }
    }
    if (outcome == parcelwire::UploadStartOutcome::ResumeMismatch) {
        if (!c.quiet) {
            std::fprintf(stderr,
                         "resource-client: the server has no usable partial upload of %s; "
                         "starting over\n",
                         name.c_str());
        }
        offset = 0;
        if (!startAt(0)) {
            return kFailed;
        }
        outcome = parcelwire::ReadUploadStartReply(reply);
    }
    if (outcome == parcelwire::UploadStartOutcome::AlreadyThere) {
        // Saving 0 drops the remembered progress, as there is nothing left to resume.
        state.Save(key, 0);
        std::fprintf(stderr, "resource-client: %s is already on the server\n", name.c_str());
        return kOk;
    }
    // A mismatch that remains even after the start at 0 ends here too, so the attempts can't go
    // round in circles.
    if (outcome != parcelwire::UploadStartOutcome::Ready) {
        return Fail(Failure("cannot upload " + file, reply, CMD_UPLOAD_START));
    }
    if (offset > 0 && !c.quiet) {
        std::fprintf(stderr, "resource-client: resuming %s at %llu bytes\n", name.c_str(),
                     static_cast<unsigned long long>(offset));
    }
    Progress bar("put " + name, size, offset, c.quiet);
    std::vector<unsigned char> chunk(chunkSize);
    unsigned long chunks = 0;
    // The body runs at least once, so an empty file still sends one chunk of length 0. The same
    // happens when the server already holds all the bytes and the offset equals the size.
    do {
        // The offset saved after the last accepted chunk is what the next run resumes from.
        if (c.maxChunks != 0 && chunks == c.maxChunks) {
            bar.Finish(false);
            return kStopped;
        }
        auto length = static_cast<std::size_t>(std::min<uint64_t>(chunkSize, size - offset));
        // A short read means that the file shrank after its size was taken. Reading at an explicit
        // offset makes resuming work without a seek.
        if (platform::PReadFull(in.Get(), chunk.data(), length, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(length)) {
            bar.Finish(false);
            return Fail("cannot read " + file + ": it changed while uploading");
        }
        parcelwire::UploadChunkRequest request{wireName, static_cast<uint32_t>(offset),
                                               std::span(chunk.data(), length)};
        // On failure the saved offset stays at the last accepted chunk. If only the reply was
        // lost, the server is one chunk ahead, which the second start attempt of the next run
        // covers.
        if (!c.connection.Call(CMD_UPLOAD_CHUNK, request, reply, error)) {
            bar.Finish(false);
            return Fail("upload of " + file + " failed: " + error + "; run put again to resume");
        }
        if (reply.result != RESULT_OK) {
            bar.Finish(false);
            return Fail(Failure("upload of " + file + " failed at byte " + std::to_string(offset),
                                reply, CMD_UPLOAD_CHUNK) +
                        "; run put again to resume");
        }
        offset += length;
        ++chunks;
        // Saved only after the server has accepted the chunk, so the record can lag behind the
        // server but not run ahead of it. The last chunk stores 0, so a finished upload leaves no
        // offset to resume from.
        state.Save(key, offset < size ? offset : 0);
        bar.Update(offset);
    } while (offset < size);
    bar.Finish(true);
    return kOk;
}

// ---------------------------------------------------------------- rm

int Remove(Context& c, const Args& a) {
    bool isPrivate = false;
    std::optional<std::string> path = ServerPath(a[0], isPrivate);
    // Gallery paths and the folder "Private" itself are refused here, before a request is sent.
    if (!path || !isPrivate || *path == "Private") {
        return Usage("rm deletes a file of your folder: Private/NAME");
    }
    std::string cookie = c.Cookie();
    if (cookie.empty()) {
        return Fail("deleting needs a session: log in first (resource-client login NAME)");
    }
    c.connection.SetCookie(cookie);
    parcelwire::Reply reply;
    if (!c.Call(CMD_DELETE, parcelwire::PathRequest{*path}, reply)) {
        return kFailed;
    }
    if (reply.result != RESULT_OK) {
        return Fail(Failure("cannot delete " + a[0], reply, CMD_DELETE));
    }
    return kOk;
}

// ---------------------------------------------------------------- thumb

int Thumbnail(Context& c, const Args& a) {
    bool isPrivate = false;
    int status = kFailed;
    std::optional<std::string> path = Resolve(c, a[0], isPrivate, status);
    if (!path) {
        return status;
    }
    // The extension is added, not swapped: "Rootlist/a.txt" gives "a.txt.bmp" in the current
    // folder.
    std::string dest = a.size() > 1 ? a[1] : LastComponent(a[0]) + ".bmp";
    c.connection.SetCookie(isPrivate ? c.Cookie() : "");
    parcelwire::Reply reply;
    if (!c.Call(CMD_THUMBNAIL, parcelwire::PathRequest{*path}, reply)) {
        return kFailed;
    }
    if (reply.result != RESULT_OK) {
        return Fail(Failure("no thumbnail of " + a[0], reply, CMD_THUMBNAIL));
    }
    parcelwire::ThumbnailReply thumb;
    if (!parcelwire::ReadThumbnailReply(reply.data, thumb)) {
        return Fail("no thumbnail of " + a[0] + ": the server sent a broken reply");
    }
    // A well-formed reply may hold no picture. That counts as a failure, so no empty file is
    // written.
    if (thumb.picture.empty()) {
        return Fail("no thumbnail of " + a[0] + ": the server has no picture for this file");
    }
    if (dest == "-") {
        if (!platform::WriteAll(STDOUT_FILENO, thumb.picture.data(), thumb.picture.size())) {
            return Fail(std::string("cannot write standard output: ") + std::strerror(errno));
        }
        return kOk;
    }
    // A view of the reply's bytes without a copy, so thumb has to outlive the write.
    std::string_view bytes(reinterpret_cast<const char*>(thumb.picture.data()),
                           thumb.picture.size());
    if (!platform::WriteFileAtomically(dest, bytes)) {
        return Fail("cannot write " + dest + ": " + std::strerror(errno));
    }
    if (!c.quiet) {
        std::fprintf(stderr, "resource-client: thumbnail of %s saved in %s (%zu bytes)\n",
                     a[0].c_str(), dest.c_str(), thumb.picture.size());
    }
    return kOk;
}

}  // namespace resource_client
