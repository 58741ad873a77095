// ParsePackage on arbitrary requests, in a private installation folder with
// a logged-in user, so listings, downloads, uploads and deletions all run.
// Checks the reply's framing and that nothing appears outside the folder's
// gallery and private roots.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Sessions.h"
#include "parcelwire/Layouts.h"

// Feeds each input to ParsePackage as one request, decodes the reply with the client-side readers
// and then checks the top level of a temporary installation folder. The initialiser builds that
// folder once and must run first, since home and baseline mean nothing before it. The folder is
// shared by the whole run, so what one input changes is still there for the next.
#define CHECK(cond)       \
    do {                  \
        if (!(cond))      \
            std::abort(); \
    } while (0)

namespace {

// Ends in a slash, so names are appended to it directly.
std::string home;

// Runs at normal exit only: a failed CHECK aborts, which skips exit handlers and leaves the folder
// on disk.
void RemoveHome() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// Everything in the installation folder except the two roots and the
// gallery's listing files: the fuzzer must never add to it.
std::size_t OutsideEntries() {
    // Counts direct children only; what happens inside the excluded folders is not looked at.
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(home, ec)) {
        std::string name = e.path().filename().string();
        if (name != "gallery" && name != "private" && name != "GalleryFile" && name != "Locale" &&
            name != "outbox") {
            ++n;
        }
    }
    return n;
}

std::size_t baseline = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/tabulo-fuzz-XXXXXX";
    // mkdtemp writes the final name into tmpl, so it has to be a writable array.
    if (mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    home = std::string(tmpl) + "/";
    std::atexit(RemoveHome);
    std::filesystem::create_directories(home + "Locale");
    std::filesystem::create_directories(home + "gallery/Maths");
    std::filesystem::create_directories(home + "private/187906");
    std::ofstream(home + "gallery/a.txt") << std::string(30000, 'a');
    std::ofstream(home + "gallery/Maths/b.ppt") << "slides";
    std::ofstream(home + "outside.txt") << "never touched";
    std::ofstream(home + "Locale/ipconfig.ini")
        << "[Root]\nRootPath=" << home << "gallery\nUploadPath=" << home << "private\n";
    setenv("TABULO_HOME", home.c_str(), 1);
    setenv("TABULO_DIGEST_SALT", "Fuzzing-Salt-15", 1);
    // Mail from account requests goes into an outbox of this folder.
    std::ofstream(home + "Locale/Mailpost.ini") << "[Mail]\nOutbox=" << home << "outbox\n";
    setenv("TABULO_MAIL_CONFIG", (home + "Locale/Mailpost.ini").c_str(), 1);
    // The user id matches the folder private/187906 created above.
    parcelwire::SessionTable::Instance().Replace(187906, {"fuzzer", "Ab_9zQ187906"});
    // Taken after all set-up files exist: only outside.txt is counted, so the baseline is 1.
    baseline = OutsideEntries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PACKAGE_CLIENT_DATA_MAX + PACKAGE_CLIENT_OVERHEAD) {
        return 0;
    }
    // The extra byte keeps the allocation non-empty for size 0, and the copy gives ParsePackage a
    // buffer it may write to, which data is not.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    if (size > 0) {
        std::memcpy(copy.get(), data, size);
    }
    unsigned char* reply = nullptr;
    long replyLength = 0;
    long result = ParsePackage(static_cast<unsigned>(-1), copy.get(), static_cast<int>(size),
                               &reply, &replyLength, 0);
    // Only an empty input returns 1; a malformed request still returns 0, so its outcome shows in
    // the reply alone.
    CHECK(result == (size == 0 ? 1 : 0));
    if (reply != nullptr) {
        // The length is bounded before the span is built on it, and the length read from the frame
        // must then agree with the one returned.
        CHECK(replyLength >= PACKAGE_SERVER_OVERHEAD);
        CHECK(replyLength <= PACKAGE_SERVER_OVERHEAD + PACKAGE_SERVER_DATA_MAX);
        std::span<const unsigned char> frame(reply, static_cast<std::size_t>(replyLength));
        CHECK(parcelwire::ReplyFrameLength(frame) == replyLength);
        parcelwire::Reply r;
        CHECK(parcelwire::DecodeReplyFrame(frame, r));
        // The readers below use r after the frame is freed, so they rely on r not pointing into
        // it.
        delete[] reply;
        // What the server says it did, the client side can read.
        if (r.result == RESULT_OK) {
            parcelwire::ListingReply listing;
            parcelwire::DownloadStartReply start;
            parcelwire::ChunkReply chunk;
            parcelwire::ThumbnailReply thumbnail;
            parcelwire::LoginReply login;
            // Commands without a case here get the framing checks only.
            switch (r.command) {
                case CMD_OPEN:
                    CHECK(parcelwire::ReadListingReply(r.data, listing));
                    break;
                case CMD_DOWNLOAD_START:
                    CHECK(parcelwire::ReadDownloadStartReply(r.data, start));
                    break;
                case CMD_DOWNLOAD_CHUNK:
                    CHECK(parcelwire::ReadChunkReply(r.data, chunk));
                    break;
                case CMD_THUMBNAIL:
                    CHECK(parcelwire::ReadThumbnailReply(r.data, thumbnail));
                    break;
                case CMD_LOGIN:
                    CHECK(parcelwire::ReadLoginReply(r.data, login));
                    break;
                default:
                    break;
            }
        }
    }
    CHECK(OutsideEntries() == baseline);
    // The count alone would miss a swap: with outside.txt deleted and another file added it would
    // still be 1.
    CHECK(std::filesystem::exists(home + "outside.txt"));
    return 0;
}
