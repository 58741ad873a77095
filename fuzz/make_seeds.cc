// Writes the fuzz seeds: one request per command, built by parcelwire's
// client side (the layouts the server reads), a few made wrong on purpose,
// and a download-start reply for the client's decoders.
//
//   fuzz_make_seeds DIR     (writes DIR/<name>, one file per seed)
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "parcelwire/Layouts.h"

namespace {

using parcelwire::Bytes;

// Must stay equal to the string fuzz_server_framing.cc registers for user 187906, or the seeds
// that carry it no longer match that session.
constexpr char kCookie[] = "Ab_9zQ187906";  // the session the fuzz target makes

// The name becomes the file name under DIR, so two seeds with the same name would leave only the
// later one on disk.
struct Seed {
    std::string name;
    Bytes bytes;
};

// Lays out the data area with BuildData, then wraps it with EncodeRequestFrame. A failure ends the
// process with status 1, so callers get a complete frame and need no check. An omitted cookie is
// passed on as an empty string.
template <typename Request>
Bytes Frame(int command, const Request& request, const std::string& cookie = "") {
    Bytes data;
    Bytes wire;
    std::string error;
    if (!parcelwire::BuildData(request, data, error) ||
        !parcelwire::EncodeRequestFrame(command, data, cookie, 1033, wire)) {
        std::fprintf(stderr, "fuzz_make_seeds: %s\n", error.c_str());
        std::exit(1);
    }
    return wire;
}

// Well-formed requests come from Frame. The malformed ones are patched or assembled by hand,
// because Frame gives no way to set a wrong mark or a false length.
std::vector<Seed> Seeds() {
    const std::string digest(32, '0');
    const unsigned char chunk[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::vector<Seed> seeds = {
        {"login", Frame(CMD_LOGIN, parcelwire::LoginRequest{"amy", digest})},
        {"register", Frame(CMD_REGISTER,
                           parcelwire::RegisterRequest{"amy", std::string(32, 'A'), "amy@x.org"})},
        {"verify", Frame(CMD_VERIFY, parcelwire::VerifyRequest{"amy", "ABC123"})},
        {"find", Frame(CMD_FIND_PASSWORD, parcelwire::FindPasswordRequest{"amy", "amy@x.org"})},
        {"quit", Frame(CMD_QUIT, parcelwire::QuitRequest{"amy"}, kCookie)},
        {"modify_pw",
         Frame(CMD_MODIFY_PASSWORD,
               parcelwire::ModifyPasswordRequest{std::string(32, 'A'), std::string(32, 'B')},
               kCookie)},
        {"modify_info",
         Frame(CMD_MODIFY_INFO, parcelwire::ModifyInfoRequest{digest, "amy@y.org"}, kCookie)},
        {"open_gallery", Frame(CMD_OPEN, parcelwire::PathRequest{"Rootlist"})},
        {"open_private", Frame(CMD_OPEN, parcelwire::PathRequest{"Private"}, kCookie)},
        {"thumbnail", Frame(CMD_THUMBNAIL, parcelwire::PathRequest{"Rootlist\\a.txt"})},
        {"download_start",
         Frame(CMD_DOWNLOAD_START, parcelwire::DownloadRequest{"Rootlist\\a.txt", 0})},
        {"download_chunk",
         Frame(CMD_DOWNLOAD_CHUNK, parcelwire::DownloadRequest{"Rootlist\\a.txt", 20480})},
        {"dotdot",
         Frame(CMD_DOWNLOAD_START, parcelwire::DownloadRequest{"Rootlist\\..\\x.txt", 0})},
        {"upload_start",
         Frame(CMD_UPLOAD_START, parcelwire::UploadStartRequest{digest, 10, 0, "notes.txt"},
               kCookie)},
        {"upload_resume",
         Frame(CMD_UPLOAD_START, parcelwire::UploadStartRequest{digest, 10, 5, "notes.txt"},
               kCookie)},
        {"upload_chunk",
         Frame(CMD_UPLOAD_CHUNK, parcelwire::UploadChunkRequest{"notes.txt", 0, chunk}, kCookie)},
        {"delete", Frame(CMD_DELETE, parcelwire::PathRequest{"Private\\notes.txt"}, kCookie)},
    };
    // A wrong mark, and a header whose data area is not there.
    Bytes wrongMark = Frame(CMD_OPEN, parcelwire::PathRequest{"Rootlist"});
    // Only the first byte changes, so the mark is the one thing that sets this seed apart from
    // open_gallery.
    wrongMark[0] = 17;
    seeds.push_back({"wrong_mark", wrongMark});
    // The parentheses matter: they give PACKAGE_CLIENT_OVERHEAD zero bytes, a frame with an empty
    // data area, where braces would give a two-element list.
    Bytes shortData(PACKAGE_CLIENT_OVERHEAD, 0);
    shortData[0] = PACKAGE_MARK;
    shortData[2] = CMD_DOWNLOAD_START;
    shortData[6] = 100;  // dataLength 100, none of it sent
    seeds.push_back({"short_data", shortData});
    // A download-start reply, for the client's decoders.
    Bytes reply = {PACKAGE_MARK, 0, CMD_DOWNLOAD_START, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Numbers go least significant byte first: 3, 0 is the length of "a.b", and 0x50, 0xC3 begins
    // 0xC350, which is 50000.
    const unsigned char body[] = {0, 0, 3, 0, 'a', '.', 'b', 0x50, 0xC3,  // name, size
                                  0, 0, 0, 0, 3,   0,   0,   0};          // count 3
    reply.insert(reply.end(), body, body + sizeof body);
    reply.insert(reply.end(), 3, 0);  // trailer, flag
    // Set last because it needs the final size: 12 header, 17 body and 3 closing bytes make 32,
    // and taking off the overhead leaves the body's length. Only the low byte is written, so the
    // body must stay under 256 bytes.
    reply[6] = static_cast<unsigned char>(reply.size() - PACKAGE_SERVER_OVERHEAD);
    seeds.push_back({"reply_download_start", reply});
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds DIR\n");
        return 2;
    }
    // Seeds() finishes before the first file is opened, so a seed that fails to encode leaves DIR
    // untouched.
    for (const Seed& seed : Seeds()) {
        std::string path = std::string(argv[1]) + "/" + seed.name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        // This also catches a failed open, such as when DIR does not exist, since writing to an
        // unopened stream sets its error state. Files written earlier in the loop stay.
        if (!out) {
            std::fprintf(stderr, "fuzz_make_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
