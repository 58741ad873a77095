// resource-client: lists, downloads, uploads and deletes files on a resource
// server.
//
//   resource-client [--host HOST] [--port PORT] [--cookie COOKIE] COMMAND ...
//     ls PATH            list a folder: "Rootlist" (the gallery), "Rootlist/Maths",
//                        "Private" (your own folder)
//     get PATH [DEST]    download a file; an interrupted download resumes
//     put FILE [NAME]    upload a file into your folder; an interrupted upload
//                        resumes where the server stopped
//     rm PATH            delete a file of your folder ("Private/notes.txt")
//     register NAME EMAIL, verify NAME CODE, login NAME, passwd, email NEW,
//     verify-email NAME CODE, forgot NAME EMAIL, logout
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "progress.h"
#include "toolbelt/Toolbelt.h"

namespace {

using resource_client::Connection;
using resource_client::Get16;
using resource_client::Get32;
using resource_client::Progress;
using resource_client::Put16;
using resource_client::Put32;
using resource_client::ResultText;
using Bytes = std::vector<unsigned char>;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 6020;
    std::string cookie;
    unsigned long maxChunks = 0;  // stop after this many chunks (0: no limit)
};

void Usage(FILE* to) {
    std::fputs(
        "usage: resource-client [--host HOST] [--port PORT] [--cookie COOKIE] COMMAND ...\n"
        "\n"
        "  ls PATH            list a folder: Rootlist (the gallery), Rootlist/Maths,\n"
        "                     Private (your own folder)\n"
        "  get PATH [DEST]    download a file (an interrupted download resumes)\n"
        "  put FILE [NAME]    upload a file into your folder (an interrupted upload\n"
        "                     resumes where the server stopped)\n"
        "  rm PATH            delete a file of your folder, e.g. Private/notes.txt\n"
        "\n"
        "  register NAME EMAIL      create an account; a code is mailed to EMAIL\n"
        "  verify NAME CODE         confirm the account with the mailed code\n"
        "  login NAME               log in; the session is kept for the next commands\n"
        "  passwd                   change your password\n"
        "  email NEW                change your e-mail address; a code is mailed to NEW\n"
        "  verify-email NAME CODE   confirm the new address with the mailed code\n"
        "  forgot NAME EMAIL        have a new password mailed to EMAIL\n"
        "  logout                   end the session\n"
        "\n"
        "  Passwords are read from the terminal without echo, or one a line from\n"
        "  standard input when it is not a terminal.\n"
        "\n"
        "  --host HOST        server name or IPv4 address (default 127.0.0.1)\n"
        "  --port PORT        server port (default 6020)\n"
        "  --cookie COOKIE    a session cookie (default: the one kept by login)\n"
        "  --max-chunks N     stop a transfer after N chunks (to try out resuming)\n",
        to);
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "resource-client: %s\n", message.c_str());
    return 1;
}

// A path as the user types it ("Rootlist/Maths") in the server's form
// ("Rootlist\Maths"), in the process code page.
std::string WirePath(const std::string& typed) {
    std::string path = platform::Narrow(platform::FromUtf8(typed));
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

Bytes PathData(const std::string& path) {
    Bytes b;
    Put16(b, 0);
    Put16(b, static_cast<int>(path.size()));
    b.insert(b.end(), path.begin(), path.end());
    return b;
}

int List(Connection& c, const std::string& typed) {
    std::string path = WirePath(typed);
    auto reply = std::make_unique<tagPackageServer>();
    std::string error;
    if (!c.Call(CMD_OPEN, PathData(path), *reply, error)) {
        return Fail(error);
    }
    if (reply->result != 0) {
        return Fail("cannot list " + typed + ": " + ResultText(reply->result));
    }
    const unsigned char* d = reply->data;
    std::size_t n = static_cast<std::size_t>(reply->dataLength);
    if (n < 36) {
        return Fail("short listing reply");
    }
    std::size_t at = 34;
    std::size_t sentLength = Get16(d + at);
    at += 2 + sentLength;
    if (at + 2 > n) {
        return Fail("short listing reply");
    }
    unsigned count = Get16(d + at);
    at += 2;
    unsigned shown = 0;
    for (unsigned i = 0; i < count && at + 10 <= n; ++i) {
        unsigned type = Get16(d + at + 2);
        std::size_t nameLength = Get16(d + at + 8);
        if (at + 10 + nameLength > n) {
            break;
        }
        std::string name = platform::ToUtf8(
            platform::Widen(std::string(reinterpret_cast<const char*>(d + at + 10), nameLength)));
        at += 10 + nameLength;
        if (name == "." || name == "..") {
            continue;
        }
        std::printf("%s  %s\n", type == 0 ? "dir " : "file", name.c_str());
        ++shown;
    }
    if (count == 0) {
        std::fprintf(stderr, "resource-client: %s is empty or missing\n", typed.c_str());
    }
    return 0;
}

int Get(Connection& c, const Options& o, const std::string& typed, std::string dest) {
    std::string path = WirePath(typed);
    if (dest.empty()) {
        std::size_t slash = typed.find_last_of("/\\");
        dest = slash == std::string::npos ? typed : typed.substr(slash + 1);
    }
    auto reply = std::make_unique<tagPackageServer>();
    std::string error;
    Bytes start = PathData(path);
    Put32(start, 0);
    if (!c.Call(CMD_DOWNLOAD_START, start, *reply, error)) {
        return Fail(error);
    }
    if (reply->result != 0) {
        return Fail("cannot download " + typed + ": " + ResultText(reply->result));
    }
    tagDownLoadResult body{};
    DecodeDownLoadPacket(reply->data, reply->dataLength, body);
    uint64_t size = body.fileSize;

    // The partial download lives beside the destination until it is whole; a
    // new run resumes at its last whole chunk.
    std::string part = dest + ".part";
    uint64_t offset = platform::FileSize(part).value_or(0);
    offset -= offset % PACKAGE_CHUNK_SIZE;
    if (offset > size) {
        offset = 0;
    }
    if (offset > 0 && truncate(part.c_str(), static_cast<off_t>(offset)) != 0) {
        offset = 0;
    }
    std::FILE* out = std::fopen(part.c_str(), offset > 0 ? "r+b" : "wb");
    if (out == nullptr) {
        return Fail("cannot write " + part + ": " + std::strerror(errno));
    }
    std::fseek(out, static_cast<long>(offset), SEEK_SET);
    if (offset > 0) {
        std::fprintf(stderr, "resource-client: resuming %s at %llu bytes\n", dest.c_str(),
                     static_cast<unsigned long long>(offset));
    }
    Progress bar("get " + dest, size, offset);
    std::vector<unsigned char> name(260);
    std::vector<unsigned char> chunk(PACKAGE_CHUNK_SIZE);
    unsigned long chunks = 0;
    while (offset < size) {
        if (o.maxChunks != 0 && chunks == o.maxChunks) {
            std::fclose(out);
            bar.Finish(false);
            return 3;
        }
        Bytes request = PathData(path);
        Put32(request, static_cast<uint32_t>(offset));
        if (!c.Call(CMD_DOWNLOAD_CHUNK, request, *reply, error)) {
            std::fclose(out);
            bar.Finish(false);
            return Fail(error);
        }
        if (reply->result != 0) {
            std::fclose(out);
            bar.Finish(false);
            return Fail("download failed at byte " + std::to_string(offset) + ": " +
                        ResultText(reply->result));
        }
        tagDownFileResult fileBody{0, 0, name.data(), 0, chunk.data()};
        DecodeDownFilePacket(reply->data, reply->dataLength, fileBody);
        long length = reply->dataLength - fileBody.nameLength - 4;
        if (length <= 0 || length > PACKAGE_CHUNK_SIZE ||
            std::fwrite(chunk.data(), 1, static_cast<std::size_t>(length), out) !=
                static_cast<std::size_t>(length)) {
            std::fclose(out);
            bar.Finish(false);
            return Fail("download failed at byte " + std::to_string(offset));
        }
        offset += static_cast<uint64_t>(length);
        ++chunks;
        bar.Update(offset);
    }
    if (std::fclose(out) != 0 || std::rename(part.c_str(), dest.c_str()) != 0) {
        bar.Finish(false);
        return Fail("cannot write " + dest);
    }
    bar.Finish(true);
    return 0;
}

// The client's own folder (session, upload progress), readable by its owner only.
std::string StateFolder() {
    std::string dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        dir = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dir = std::string(home) + "/.local/state";
    } else {
        dir = "/tmp";
    }
    dir += "/tabulo-resource-client";
    platform::MakeDirectories(dir);
    chmod(dir.c_str(), 0700);
    return dir;
}

// Where put remembers how far each upload got: one INI file, a section per
// server, file name, size and digest, holding the bytes the server acknowledged.
std::string UploadStateFile() {
    return StateFolder() + "/uploads.ini";
}

int Put(Connection& c, const Options& o, const std::string& file, std::string name) {
    if (name.empty()) {
        name = std::string(platform::BaseName(file));
    }
    std::string wireName = WirePath(name);
    std::optional<uint64_t> fileSize = platform::FileSize(file);
    if (!fileSize) {
        return Fail("cannot read " + file);
    }
    if (*fileSize > 0xFFFFFFFFull) {
        return Fail(file + " is too large");
    }
    std::array<unsigned char, 16> salt{};
    std::string error;
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        return Fail(error);
    }
    char digest[33] = {};
    if (*fileSize > 0) {
        std::wstring wide = platform::FromUtf8(file);
        if (TavelUtil::_wMD5EncryptFile(wide.c_str(), salt.data(), digest) != 1) {
            return Fail("cannot read " + file);
        }
    } else {
        TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>(""), 0, salt.data(),
                                 digest);
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return Fail("cannot read " + file);
    }

    const std::string stateFile = UploadStateFile();
    const std::string section = o.host + ":" + std::to_string(o.port) + " " + name + " " +
                                std::to_string(*fileSize) + " " + digest;
    auto saveOffset = [&](uint64_t offset) {
        if (offset == 0) {
            platform::WriteProfileValue(stateFile, section, "Offset", std::nullopt);
        } else {
            platform::WriteProfileValue(stateFile, section, "Offset", std::to_string(offset));
        }
    };
    const std::size_t chunkSize = PACKAGE_CLIENT_DATA_MAX - 12 - wireName.size();
    auto reply = std::make_unique<tagPackageServer>();
    auto startAt = [&](uint64_t offset) -> int {
        Bytes b;
        Put16(b, 0);
        b.insert(b.end(), digest, digest + 32);
        Put32(b, static_cast<uint32_t>(*fileSize));
        Put32(b, static_cast<uint32_t>(offset));
        b.insert(b.end(), 6, 0);
        Put16(b, static_cast<int>(wireName.size()));
        b.insert(b.end(), wireName.begin(), wireName.end());
        if (!c.Call(CMD_UPLOAD_START, b, *reply, error)) {
            return -1;
        }
        return reply->result;
    };

    uint64_t offset =
        platform::ParseProfileInt(platform::ReadProfileString(stateFile, section, "Offset", "0"));
    if (offset > *fileSize) {
        offset = 0;
    }
    int result = startAt(offset);
    if (result == RESULT_RESUME_OFFSET) {
        // The last chunk may have reached the server after this client stopped
        // counting: the server is then exactly one chunk further.
        uint64_t next = std::min<uint64_t>(offset + chunkSize, *fileSize);
        result = startAt(next);
        if (result == 0) {
            offset = next;
        }
    }
    if (result == RESULT_RESUME_OFFSET || result == RESULT_RESUME_SIZE ||
        result == RESULT_RESUME_MISSING) {
        std::fprintf(stderr,
                     "resource-client: the server has no usable partial upload; starting over\n");
        offset = 0;
        result = startAt(0);
    }
    if (result < 0) {
        return Fail(error);
    }
    if (result == RESULT_SAME_FILE) {
        saveOffset(0);
        std::fprintf(stderr, "resource-client: %s is already on the server\n", name.c_str());
        return 0;
    }
    if (result != 0) {
        return Fail("cannot upload " + file + ": " + ResultText(result));
    }
    if (offset > 0) {
        std::fprintf(stderr, "resource-client: resuming %s at %llu bytes\n", name.c_str(),
                     static_cast<unsigned long long>(offset));
    }
    in.seekg(static_cast<std::streamoff>(offset));
    Progress bar("put " + name, *fileSize, offset);
    std::vector<char> chunk(chunkSize);
    unsigned long chunks = 0;
    do {
        if (o.maxChunks != 0 && chunks == o.maxChunks) {
            bar.Finish(false);
            return 3;
        }
        std::size_t length =
            static_cast<std::size_t>(std::min<uint64_t>(chunkSize, *fileSize - offset));
        if (length > 0 && !in.read(chunk.data(), static_cast<std::streamsize>(length))) {
            bar.Finish(false);
            return Fail("cannot read " + file);
        }
        Bytes b;
        Put16(b, 0);
        Put16(b, static_cast<int>(wireName.size()));
        b.insert(b.end(), wireName.begin(), wireName.end());
        Put32(b, static_cast<uint32_t>(offset));
        Put32(b, static_cast<uint32_t>(length));
        b.insert(b.end(), chunk.data(), chunk.data() + length);
        if (!c.Call(CMD_UPLOAD_CHUNK, b, *reply, error)) {
            bar.Finish(false);
            return Fail(error);
        }
        if (reply->result != 0) {
            bar.Finish(false);
            return Fail("upload failed at byte " + std::to_string(offset) + ": " +
                        ResultText(reply->result) + "; run put again to resume");
        }
        offset += length;
        ++chunks;
        saveOffset(offset < *fileSize ? offset : 0);
        bar.Update(offset);
    } while (offset < *fileSize);
    bar.Finish(true);
    return 0;
}

int Remove(Connection& c, const std::string& typed) {
    auto reply = std::make_unique<tagPackageServer>();
    std::string error;
    if (!c.Call(CMD_DELETE, PathData(WirePath(typed)), *reply, error)) {
        return Fail(error);
    }
    if (reply->result != 0) {
        return Fail("cannot delete " + typed + ": " + ResultText(reply->result));
    }
    return 0;
}

// ------------------------------------------------------------------ accounts

// The session of a login, one file per server, readable by its owner only.
std::string SessionFile(const Options& o) {
    return StateFolder() + "/session-" + o.host + "-" + std::to_string(o.port) + ".ini";
}

struct Session {
    std::string name;
    std::string cookie;
};

std::optional<Session> LoadSession(const Options& o) {
    std::string file = SessionFile(o);
    Session s{platform::ReadProfileString(file, "Session", "Name"),
              platform::ReadProfileString(file, "Session", "Cookie")};
    if (s.cookie.empty()) {
        return std::nullopt;
    }
    return s;
}

bool SaveSession(const Options& o, const Session& s) {
    return platform::WriteFileAtomically(
        SessionFile(o), "[Session]\nName=" + s.name + "\nCookie=" + s.cookie + "\n", 0600);
}

// A password: from the terminal without echo, else one line of standard input.
std::optional<std::string> ReadPassword(const char* prompt) {
    std::string line;
    if (isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        termios saved{};
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        bool ok = static_cast<bool>(std::getline(std::cin, line));
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
        if (!ok) {
            return std::nullopt;
        }
    } else if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A new password, asked twice on a terminal.
std::optional<std::string> ReadNewPassword(const char* prompt) {
    std::optional<std::string> first = ReadPassword(prompt);
    if (!first || first->empty()) {
        return std::nullopt;
    }
    if (isatty(STDIN_FILENO)) {
        std::optional<std::string> again = ReadPassword("Repeat it: ");
        if (!again || *again != *first) {
            std::fprintf(stderr, "resource-client: the two passwords differ\n");
            return std::nullopt;
        }
    }
    return first;
}

// The digest that travels instead of the password.
std::optional<std::string> PasswordDigest(const std::string& password) {
    std::array<unsigned char, 16> salt{};
    std::string error;
    if (!TavelUtil::GetDigestSalt(salt, error)) {
        Fail(error);
        return std::nullopt;
    }
    std::string narrow = platform::Narrow(platform::FromUtf8(password));
    char digest[33] = {};
    TavelUtil::MD5EncryptStr(reinterpret_cast<const unsigned char*>(narrow.data()),
                             static_cast<unsigned>(narrow.size()), salt.data(), digest);
    return std::string(digest);
}

Bytes L16(std::initializer_list<std::string> texts) {
    Bytes b;
    for (const std::string& t : texts) {
        Put16(b, static_cast<int>(t.size()));
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

std::string Wire(const std::string& typed) {
    return platform::Narrow(platform::FromUtf8(typed));
}

// Sends a request and reports a failure; the reply when the result is 0.
std::unique_ptr<tagPackageServer> Ask(Connection& c, int command, const Bytes& data,
                                      const std::string& what) {
    auto reply = std::make_unique<tagPackageServer>();
    std::string error;
    if (!c.Call(command, data, *reply, error)) {
        Fail(error);
        return nullptr;
    }
    if (reply->result != 0) {
        Fail(what + ": " + ResultText(reply->result));
        return nullptr;
    }
    return reply;
}

int Account(Connection& c, const Options& o, const std::vector<std::string>& args) {
    const std::string& command = args[0];
    if (command == "register") {
        std::optional<std::string> password = ReadNewPassword("New password: ");
        if (!password) {
            return Fail("no password given");
        }
        std::optional<std::string> digest = PasswordDigest(*password);
        if (!digest || !Ask(c, CMD_REGISTER, L16({Wire(args[1]), *digest, Wire(args[2])}),
                            "cannot register " + args[1])) {
            return 1;
        }
        std::printf(
            "A confirmation code was sent to %s.\nConfirm with: resource-client verify %s CODE\n",
            args[2].c_str(), args[1].c_str());
        return 0;
    }
    if (command == "verify" || command == "verify-email") {
        if (args[2].size() != 6) {
            return Fail("a confirmation code has 6 characters");
        }
        Bytes data = L16({Wire(args[1])});
        data.insert(data.end(), args[2].begin(), args[2].end());
        bool registration = command == "verify";
        auto reply = Ask(c, registration ? CMD_VERIFY : CMD_VERIFY_CHANGE, data,
                         "cannot confirm " + args[1]);
        if (!reply) {
            return 1;
        }
        if (registration && reply->dataLength >= 4) {
            std::printf(
                "Account %s confirmed (user number %u). Log in with: resource-client login %s\n",
                args[1].c_str(), Get32(reply->data), args[1].c_str());
        } else {
            std::printf("The new e-mail address of %s is confirmed.\n", args[1].c_str());
        }
        return 0;
    }
    if (command == "login") {
        std::optional<std::string> password = ReadPassword("Password: ");
        if (!password) {
            return Fail("no password given");
        }
        std::optional<std::string> digest = PasswordDigest(*password);
        if (!digest) {
            return 1;
        }
        auto reply = Ask(c, CMD_LOGIN, L16({Wire(args[1]), *digest}), "cannot log in");
        if (!reply || reply->dataLength < 50) {
            return 1;
        }
        const unsigned char* d = reply->data;
        std::size_t n = static_cast<std::size_t>(reply->dataLength);
        std::size_t nameLength = Get16(d);
        std::size_t at = 2 + nameLength + 2 + 32;
        if (at + 2 > n) {
            return Fail("short login reply");
        }
        at += 2 + Get16(d + at);
        if (at + 12 > n) {
            return Fail("short login reply");
        }
        std::string cookie(reinterpret_cast<const char*>(d + at), 12);
        cookie.resize(std::strlen(cookie.c_str()));
        std::string name = platform::ToUtf8(
            platform::Widen(std::string(reinterpret_cast<const char*>(d + 2), nameLength)));
        if (!SaveSession(o, Session{name, cookie})) {
            return Fail("cannot keep the session in " + SessionFile(o));
        }
        std::printf("Logged in as %s.\n", name.c_str());
        return 0;
    }
    if (command == "forgot") {
        if (!Ask(c, CMD_FIND_PASSWORD, L16({Wire(args[1]), Wire(args[2])}),
                 "cannot reset the password of " + args[1])) {
            return 1;
        }
        std::printf("A new password was sent to %s.\n", args[2].c_str());
        return 0;
    }
    // The rest need the session.
    std::optional<Session> session = LoadSession(o);
    if (!o.cookie.empty()) {
        session = Session{session ? session->name : "", o.cookie};
    }
    if (!session) {
        return Fail("not logged in: run resource-client login NAME first");
    }
    c.SetCookie(session->cookie);
    if (command == "logout") {
        auto reply = Ask(c, CMD_QUIT, L16({Wire(session->name)}), "cannot log out");
        std::remove(SessionFile(o).c_str());
        if (!reply) {
            return 1;
        }
        std::printf("Logged out.\n");
        return 0;
    }
    if (command == "passwd") {
        std::optional<std::string> old = ReadPassword("Current password: ");
        std::optional<std::string> fresh = old ? ReadNewPassword("New password: ") : std::nullopt;
        if (!old || !fresh) {
            return Fail("no password given");
        }
        std::optional<std::string> oldDigest = PasswordDigest(*old);
        std::optional<std::string> newDigest = PasswordDigest(*fresh);
        if (!oldDigest || !newDigest) {
            return 1;
        }
        Bytes data{0, 0};
        data.insert(data.end(), oldDigest->begin(), oldDigest->end());
        data.insert(data.end(), {0, 0});
        data.insert(data.end(), newDigest->begin(), newDigest->end());
        if (!Ask(c, CMD_MODIFY_PASSWORD, data, "cannot change the password")) {
            return 1;
        }
        std::printf("Password changed.\n");
        return 0;
    }
    if (command == "email") {
        std::optional<std::string> password = ReadPassword("Password: ");
        if (!password) {
            return Fail("no password given");
        }
        std::optional<std::string> digest = PasswordDigest(*password);
        if (!digest) {
            return 1;
        }
        std::string address = Wire(args[1]);
        Bytes data{0, 0};
        data.insert(data.end(), digest->begin(), digest->end());
        Put16(data, static_cast<int>(address.size()));
        data.insert(data.end(), address.begin(), address.end());
        if (!Ask(c, CMD_MODIFY_INFO, data, "cannot change the e-mail address")) {
            return 1;
        }
        std::printf(
            "A confirmation code was sent to %s.\nConfirm with: resource-client verify-email %s "
            "CODE\n",
            args[1].c_str(), session->name.c_str());
        return 0;
    }
    Usage(stderr);
    return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) {
                Usage(stderr);
                return 2;
            }
            const char* value = argv[++i];
            unsigned long n = 0;
            if (arg == "--host") {
                o.host = value;
            } else if (arg == "--port" && ParseNumber(value, 65535, n) && n > 0) {
                o.port = static_cast<uint16_t>(n);
            } else if (arg == "--cookie") {
                o.cookie = value;
            } else if (arg == "--max-chunks" && ParseNumber(value, 1UL << 30, n)) {
                o.maxChunks = n;
            } else {
                std::fprintf(stderr, "resource-client: bad option %s %s\n", arg.c_str(), value);
                Usage(stderr);
                return 2;
            }
            continue;
        }
        args.push_back(arg);
    }
    if (args.empty()) {
        Usage(stderr);
        return 2;
    }
    const std::string& command = args[0];
    // Each command with its least and most words, the command included.
    const std::map<std::string, std::pair<std::size_t, std::size_t>> commands = {
        {"ls", {2, 2}},       {"get", {2, 3}},          {"put", {2, 3}},    {"rm", {2, 2}},
        {"register", {3, 3}}, {"verify", {3, 3}},       {"login", {2, 2}},  {"passwd", {1, 1}},
        {"email", {2, 2}},    {"verify-email", {3, 3}}, {"forgot", {3, 3}}, {"logout", {1, 1}}};
    auto known = commands.find(command);
    if (known == commands.end() || args.size() < known->second.first ||
        args.size() > known->second.second) {
        Usage(stderr);
        return 2;
    }
    if (o.cookie.size() > 12) {
        return Fail("a cookie has at most 12 characters");
    }
    Connection c;
    std::string error;
    if (!c.Open(o.host, o.port, error)) {
        return Fail(error);
    }
    if (command != "ls" && command != "get" && command != "put" && command != "rm") {
        return Account(c, o, args);
    }
    // Transfers carry the kept session's cookie unless one is given; the
    // gallery needs none, so a stale session never stands in its way.
    std::string cookie = o.cookie;
    bool gallery = args[1].rfind("Rootlist", 0) == 0;
    if (cookie.empty() && !(command == "ls" && gallery)) {
        if (std::optional<Session> session = LoadSession(o)) {
            cookie = session->cookie;
        }
    }
    c.SetCookie(cookie);
    if (command == "ls") {
        return List(c, args[1]);
    }
    if (command == "get") {
        return Get(c, o, args[1], args.size() > 2 ? args[2] : "");
    }
    if (command == "put") {
        return Put(c, o, args[1], args.size() > 2 ? args[2] : "");
    }
    return Remove(c, args[1]);
}
