// A resource server's world for one test: an installation folder with its
// configuration, a gallery and a private root in a temporary folder, a real
// loopback connection whose peer address is unique to the test (so the test
// can find its own lines in the log), and helpers that build requests.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "DownloadTable.h"
#include "Sessions.h"
#include "UploadTable.h"
#include "parcelwire/Parcelwire.h"
#include "platform/fs.h"

namespace pwtest {

using Bytes = std::vector<unsigned char>;

// SetUp hands this to the server as TABULO_DIGEST_SALT, so a test that computes an expected digest
// must use the same salt.
inline constexpr char kSalt[] = "Tests-Salt-1234";

// Low byte first: 300 (0x012C) is appended as 2C 01. Bits above the sixteenth are dropped.
inline void Put16(Bytes& b, int v) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(v & 0xFF),
                                    static_cast<unsigned char>((v >> 8) & 0xFF)};
    b.insert(b.end(), bytes, bytes + 2);
}
// Also low byte first, so 20480 (0x5000) becomes 00 50 00 00.
inline void Put32(Bytes& b, uint32_t v) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
        static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>((v >> 24) & 0xFF)};
    b.insert(b.end(), bytes, bytes + 4);
}
inline void PutText(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

// Data areas of the transfer commands.
inline Bytes PathData(const std::string& path) {
    // A zero word, the length, then the text without a terminator: "Rootlist\a.bmp" has 14
    // characters and gives 18 bytes. The length sits at bytes 2 and 3, where a test can falsify
    // it.
    Bytes b;
    Put16(b, 0);
    Put16(b, static_cast<int>(path.size()));
    PutText(b, path);
    return b;
}
inline Bytes PathOffsetData(const std::string& path, uint32_t offset) {
    Bytes b = PathData(path);
    Put32(b, offset);
    return b;
}
inline Bytes UploadStartData(const std::string& digest, uint32_t size, uint32_t offset,
                             const std::string& name) {
    // The fixed part is 50 bytes: a zero word, 32 digest bytes, size, offset, six zero bytes and
    // the name's length. The name follows.
    Bytes b;
    Put16(b, 0);
    std::string d = digest;
    // The digest field has a fixed width: a shorter digest is filled up with zeros and a longer
    // one is cut, so the fields after it keep their places.
    d.resize(32, '\0');
    PutText(b, d);
    Put32(b, size);
    Put32(b, offset);
    b.insert(b.end(), 6, 0);
    Put16(b, static_cast<int>(name.size()));
    PutText(b, name);
    return b;
}
inline Bytes ChunkData(const std::string& name, const std::string& chunk) {
    Bytes b;
    Put16(b, 0);
    Put16(b, static_cast<int>(name.size()));
    PutText(b, name);
    // The chunk's offset, 0 here even for later chunks. It starts at byte 4 plus the name's
    // length, so at 12 for an eight-character name; a test that needs another offset overwrites
    // these four bytes.
    Put32(b, 0);
    Put32(b, static_cast<uint32_t>(chunk.size()));
    PutText(b, chunk);
    return b;
}

// r.result is the return value of ParsePackage, while r->result goes through operator-> to the
// result field of the decoded reply. Check present first: without a reply nothing was decoded into
// the record.
struct Reply {
    bool present = false;
    long length = 0;
    long result = -1;  // ParsePackage's own result
    std::unique_ptr<tagPackageServer> record = std::make_unique<tagPackageServer>();
    const tagPackageServer* operator->() const { return record.get(); }
    std::string Data() const {
        return std::string(reinterpret_cast<const char*>(record->data),
                           static_cast<std::size_t>(record->dataLength));
    }
};

// Every line the log writer wrote for this test executable.
inline std::string LogText() {
    std::string root = platform::ExecutablePath() + "_LOG";
    std::string all;
    std::error_code ec;
    // With ec given, a missing log folder makes the walk empty and the result an empty string
    // instead of an exception. The files come in no fixed order.
    for (auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".txt") {
            all += testsupport::ReadFile(entry.path().string());
        }
    }
    return all;
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TABULO_HOME", home.path().c_str(), 1);
        setenv("TABULO_DIGEST_SALT", kSalt, 1);
        gallery = home / "gallery";
        privateRoot = home / "private";
        std::filesystem::create_directories(gallery);
        std::filesystem::create_directories(privateRoot);
        std::filesystem::create_directories(home / "Locale");
        WriteConfig(gallery, privateRoot);
        // The tables are shared by the whole process, so entries of an earlier test would still be
        // in them.
        parcelwire::SessionTable::Instance().Clear();
        parcelwire::UploadTable::Instance().Clear();
        parcelwire::DownloadTable::Instance().Clear();
        Connect();
    }
    void TearDown() override {
        close(serverSide);
        close(clientSide);
        parcelwire::UploadTable::Instance().Clear();
    }

    void WriteConfig(const std::string& root, const std::string& upload) {
        testsupport::WriteFile(home / "Locale/ipconfig.ini",
                               "[Root]\r\nRootPath=" + root + "\r\nUploadPath=" + upload + "\r\n");
    }

    // A TCP connection whose client end is bound to a random 127.x.y.z, the
    // address the log lines of this test carry.
    void Connect() {
        std::random_device rd;
        std::uniform_int_distribution<int> part(1, 254);
        address = "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + "." +
                  std::to_string(part(rd));
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t size = sizeof at;
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
        clientSide = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &from.sin_addr);
        // Binding before connect fixes the peer address that the server side sees. Linux treats
        // the whole 127 block as loopback, so a random address in it needs no setup.
        ASSERT_EQ(bind(clientSide, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        ASSERT_EQ(connect(clientSide, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        // One thread can play both ends: the kernel completes the connection in the listen queue,
        // so connect returns before accept is called.
        serverSide = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(serverSide, 0);
    }

    Reply SendRaw(const Bytes& wire) {
        Reply r;
        unsigned char* out = nullptr;
        long length = 0;
        r.result =
            ParsePackage(static_cast<unsigned>(serverSide), const_cast<unsigned char*>(wire.data()),
                         static_cast<int>(wire.size()), &out, &length, 0);
        // A null out means there was no reply. Otherwise it is an array this function owns and
        // must free with delete[] once the record is decoded.
        if (out != nullptr) {
            r.present = true;
            r.length = length;
            std::memset(r.record.get(), 0, sizeof *r.record);
            DecodeClientPacket(out, static_cast<int>(length), *r.record);
            delete[] out;
        }
        return r;
    }

    Bytes Wire(int command, const Bytes& data, const std::string& cookie = "", int mark = 18) {
        auto req = std::make_unique<tagPackageClient>();
        std::memset(req.get(), 0, sizeof *req);
        req->mark = static_cast<int16_t>(mark);
        req->command = static_cast<int16_t>(command);
        // The caller keeps data within PACKAGE_CLIENT_DATA_MAX, the room a request has.
        req->dataLength = static_cast<int16_t>(data.size());
        if (!data.empty()) {
            std::memcpy(req->data, data.data(), data.size());
        }
        // At most 12 characters travel. LogIn's cookie for user 187906 is "Ab_9zQ187906", exactly
        // 12; with a longer user number the cookie sent would no longer equal the session's.
        std::strncpy(req->cookie, cookie.c_str(), 12);
        req->languageId = 1033;
        Bytes wire(data.size() + PACKAGE_CLIENT_OVERHEAD);
        int n = 0;
        EXPECT_EQ(EncodeClientPacket(*req, wire.data(), n), 1);
        wire.resize(static_cast<std::size_t>(n));
        return wire;
    }

    Reply Send(int command, const Bytes& data, const std::string& cookie = "") {
        return SendRaw(Wire(command, data, cookie));
    }

    // A logged-in user: the session the login handler would make.
    std::string LogIn(int32_t user, const std::string& name = "teacher") {
        // The cookie depends on the user number alone, so a second login of the same user gives
        // the same one. A test that needs an old cookie to stop working must make a different one.
        std::string cookie = "Ab_9zQ" + std::to_string(user);
        parcelwire::SessionTable::Instance().Replace(user, {name, cookie});
        return cookie;
    }

    std::string UserFolder(int32_t user) { return privateRoot + "/" + std::to_string(user); }

    testsupport::TempDir home;
    std::string gallery;
    std::string privateRoot;
    std::string address;
    // Both ends are -1 until Connect opens them, so TearDown after a failed Connect closes no
    // unrelated descriptor.
    int serverSide = -1;
    int clientSide = -1;
};

}  // namespace pwtest
