// The file handlers through ParsePackage: listings, downloads, uploads with
// resume and completion, deletion.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "digest/Digest.h"
#include "fixture.h"
#include "parcelwire/Layouts.h"
#include "platform/profile.h"
#include "platform/request_round.h"
#include "platform/text.h"
#include "testsupport/write_faults.h"

namespace {

namespace fs = std::filesystem;
using pwtest::ChunkData;
using pwtest::LogText;
using pwtest::PathData;
using pwtest::PathOffsetData;
using pwtest::UploadStartData;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kUser = 187906;

std::string DigestOf(const std::string& content) {
    char out[33] = {};
    MD5EncryptStr(reinterpret_cast<const unsigned char*>(content.data()),
                  static_cast<unsigned>(content.size()),
                  reinterpret_cast<const unsigned char*>(pwtest::kSalt), out);
    return out;
}

uint16_t U16(const std::string& d, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) |
                                 (static_cast<unsigned char>(d[at + 1]) << 8));
}
uint32_t U32(const std::string& d, std::size_t at) {
    return U16(d, at) | (static_cast<uint32_t>(U16(d, at + 2)) << 16);
}

void MakeSized(const std::string& path, off_t size) {
    std::ofstream(path, std::ios::binary).close();
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

class Transfers : public pwtest::ServerTest {};

TEST_F(Transfers, OpenListsTheFolderWithDigestPathAndEntries) {
    fs::create_directories(gallery + "/Maths");
    testsupport::WriteFile(gallery + "/Maths/a.txt", "hello");
    pwtest::Reply r = Send(25, PathData("Rootlist\\Maths"));
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r->command, 25);
    ASSERT_EQ(r->result, 0);
    std::string d = r.Data();
    ASSERT_EQ(d.size(), 2u + 32 + 2 + 14 + 2 + 38);
    EXPECT_EQ(d.substr(2, 32), DigestOf(".\r\n..\r\na.txt\r\n"));
    EXPECT_EQ(U16(d, 34), 14);
    EXPECT_EQ(d.substr(36, 14), "Rootlist\\Maths");
    EXPECT_EQ(U16(d, 50), 3);
    std::string entries = d.substr(52);
    EXPECT_EQ(U16(entries, 0), 0);            // "."
    EXPECT_EQ(U16(entries, 2), 0);            // folder
    EXPECT_EQ(U16(entries, 11 + 12 + 2), 9);  // a.txt is a file
    EXPECT_EQ(entries.substr(11 + 12 + 10), "a.txt");

    // A cookie that matches no session: 7 and no data. An empty one is not checked.
    pwtest::Reply stranger = Send(25, PathData("Rootlist\\Maths"), "nobody123456");
    EXPECT_EQ(stranger->result, 7);
    EXPECT_EQ(stranger->dataLength, 0);
    EXPECT_EQ(Send(25, PathData("Rootlist\\..\\x"))->result, 1);
}

TEST_F(Transfers, OpenSendsTheTypesOfTheFolderListedNow) {
    // Two folders with the same names: "x" is a folder in one, a file in the other.
    fs::create_directories(gallery + "/one/x");
    fs::create_directories(gallery + "/two");
    testsupport::WriteFile(gallery + "/two/x", "file");
    std::string one = Send(25, PathData("Rootlist\\one")).Data();
    std::string two = Send(25, PathData("Rootlist\\two")).Data();
    ASSERT_EQ(one.substr(2, 32), two.substr(2, 32));  // same names, same digest
    std::size_t xAt = 2 + 32 + 2 + 12 + 2 + 11 + 12;  // the third entry
    EXPECT_EQ(U16(one, xAt + 2), 0);
    EXPECT_EQ(U16(two, xAt + 2), 9);
}

TEST_F(Transfers, ListingTooLargeForOneReplyIsCutAtAWholeEntry) {
    fs::create_directories(gallery + "/big");
    for (int i = 0; i < 200; ++i) {
        std::string name = std::to_string(1000 + i) + std::string(150, 'n') + ".txt";
        testsupport::WriteFile(gallery + "/big/" + name, "");
    }
    pwtest::Reply r = Send(25, PathData("Rootlist\\big"));
    ASSERT_EQ(r->result, 0);
    std::string d = r.Data();
    ASSERT_LE(d.size(), static_cast<std::size_t>(PACKAGE_SERVER_DATA_MAX));
    std::size_t count = U16(d, 2 + 32 + 2 + 12);
    std::size_t at = 2 + 32 + 2 + 12 + 2;
    std::size_t walked = 0;
    while (at < d.size()) {
        ASSERT_LE(at + 10, d.size());
        EXPECT_EQ(U16(d, at), walked);
        at += 10 + U16(d, at + 8);
        ++walked;
    }
    EXPECT_EQ(at, d.size());
    EXPECT_EQ(walked, count);
    EXPECT_GT(count, 100u);
    EXPECT_LT(count, 202u);
}

TEST_F(Transfers, DownloadReportsSizeAndChunksAndReadsEachChunk) {
    std::string content(50000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 31 % 251);
    }
    testsupport::WriteFile(gallery + "/film.avi", content);
    testsupport::WriteFile(gallery + "/README", "no extension");

    pwtest::Reply start = Send(33, PathOffsetData("Rootlist\\film.avi", 0));
    ASSERT_EQ(start->result, 0);
    std::string d = start.Data();
    std::string path = gallery + "/film.avi";
    ASSERT_EQ(U16(d, 2), path.size());
    EXPECT_EQ(d.substr(4, path.size()), path);
    EXPECT_EQ(U32(d, 4 + path.size()), 50000u);
    EXPECT_EQ(U32(d, 4 + path.size() + 6), 3u);

    std::string assembled;
    for (uint32_t offset = 0; offset < 50000; offset += 20480) {
        pwtest::Reply chunk = Send(34, PathOffsetData("Rootlist\\film.avi", offset));
        ASSERT_EQ(chunk->result, 0);
        unsigned char name[260] = {};
        unsigned char data[20480] = {};
        tagDownFileResult body{0, 0, name, 0, data};
        DecodeDownFilePacket(chunk->data, chunk->dataLength, body);
        assembled.append(reinterpret_cast<char*>(data),
                         static_cast<std::size_t>(chunk->dataLength - body.nameLength - 4));
    }
    EXPECT_EQ(assembled, content);

    pwtest::Reply past = Send(34, PathOffsetData("Rootlist\\film.avi", 50000));
    EXPECT_EQ(past->result, 1);
    EXPECT_EQ(past.Data().substr(2), path);
    pwtest::Reply noExt = Send(33, PathOffsetData("Rootlist\\README", 0));
    EXPECT_EQ(noExt->result, 1);
    EXPECT_EQ(noExt.Data().substr(2), gallery + "/README");
    EXPECT_EQ(Send(33, PathOffsetData("Rootlist2\\film.avi", 0))->dataLength, 0);
}

// A download is one file's bytes: once the file at its path is another
// (renamed over, or rewritten), the download's next chunk fails; a new
// download of the path reads the new file.
TEST_F(Transfers, ADownloadFailsOnceItsFileIsReplaced) {
    const std::string first(50000, 'o');
    const std::string second(50000, 'n');
    const std::string path = gallery + "/film.avi";
    struct Case {
        const char* how;
        void (*replace)(const std::string& path, const std::string& content);
    };
    const Case cases[] = {
        {"renamed over",
         [](const std::string& p, const std::string& c) {
             testsupport::WriteFile(p + ".new", c);
             fs::rename(p + ".new", p);
         }},
        {"rewritten in place",
         [](const std::string& p, const std::string& c) {
             std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << c;
             // The same size and, on a coarse clock, the same time: the
             // identity must still differ.
             struct stat st;
             ::stat(p.c_str(), &st);
             timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
             utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
    };
    auto chunkData = [](const pwtest::Reply& r) {
        std::string d = r.Data();
        return d.substr(4 + U16(d, 2));
    };
    // Also as a server thread that takes requests in rounds sees it: the
    // file it keeps at hand for a round is looked at again in the next.
    for (bool rounds : {false, true}) {
        SCOPED_TRACE(rounds ? "a round per request" : "no rounds");
        std::thread([&] {
            auto send = [&](int command, const Bytes& data) {
                if (rounds) {
                    platform::BeginRequestRound();
                }
                return Send(command, data);
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.how);
                testsupport::WriteFile(path, first);
                ASSERT_EQ(send(33, PathOffsetData("Rootlist\\film.avi", 0))->result, 0);
                pwtest::Reply head = send(34, PathOffsetData("Rootlist\\film.avi", 0));
                ASSERT_EQ(head->result, 0);
                EXPECT_EQ(chunkData(head), first.substr(0, 20480));
                c.replace(path, second);
                EXPECT_EQ(send(34, PathOffsetData("Rootlist\\film.avi", 20480))->result, 1);
                // Started again, the download reads the new file.
                ASSERT_EQ(send(33, PathOffsetData("Rootlist\\film.avi", 0))->result, 0);
                pwtest::Reply again = send(34, PathOffsetData("Rootlist\\film.avi", 20480));
                ASSERT_EQ(again->result, 0);
                EXPECT_EQ(chunkData(again), second.substr(20480, 20480));
            }
        }).join();
    }
}

TEST_F(Transfers, RepliesInPartsAreTheSameBytesAsWholeReplies) {
    // The server sends a chunk's file bytes itself, after the head of the
    // reply and before its tail: together they must be what ParsePackage
    // gives.
    std::string content(50000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 + 3);
    }
    testsupport::WriteFile(gallery + "/data.bin", content);
    fs::create_directories(gallery + "/Folder");
    const struct {
        const char* what;
        Bytes wire;
        bool hasFilePart;
    } cases[] = {
        {"first chunk", Wire(34, PathOffsetData("Rootlist\\data.bin", 0)), true},
        {"last, short chunk", Wire(34, PathOffsetData("Rootlist\\data.bin", 40960)), true},
        {"past the end", Wire(34, PathOffsetData("Rootlist\\data.bin", 50000)), false},
        {"download start", Wire(33, PathOffsetData("Rootlist\\data.bin", 0)), false},
        {"listing", Wire(25, PathData("Rootlist\\Folder")), false},
        {"malformed", Wire(34, Bytes{1, 2, 3}), false},
        {"wrong mark", Wire(34, PathOffsetData("Rootlist\\data.bin", 0), "", 17), false},
    };
    for (const auto& c : cases) {
        unsigned char* whole = nullptr;
        long length = 0;
        ParsePackage(static_cast<unsigned>(serverSide), const_cast<unsigned char*>(c.wire.data()),
                     static_cast<int>(c.wire.size()), &whole, &length, 0);
        std::unique_ptr<unsigned char[]> owned(whole);
        parcelwire::ReplyParts parts;
        parcelwire::ParseRequest(static_cast<unsigned>(serverSide), c.wire.data(),
                                 static_cast<int>(c.wire.size()), parts);
        EXPECT_EQ(parts.fileLength > 0, c.hasFilePart) << c.what;
        Bytes joined = parts.head;
        std::string file(parts.fileLength, '\0');
        if (parts.fileLength > 0) {
            ASSERT_EQ(pread(parts.fileDescriptor, file.data(), file.size(), parts.fileOffset),
                      static_cast<ssize_t>(file.size()))
                << c.what;
        }
        joined.insert(joined.end(), file.begin(), file.end());
        joined.insert(joined.end(), parts.tail.begin(), parts.tail.end());
        EXPECT_EQ(joined, Bytes(whole, whole + length)) << c.what;
        EXPECT_EQ(parts.size(), static_cast<std::size_t>(length)) << c.what;
    }
}

TEST_F(Transfers, PrivateDownloadNeedsTheOwnersSession) {
    fs::create_directories(UserFolder(kUser));
    testsupport::WriteFile(UserFolder(kUser) + "/mine.txt", "private words");
    EXPECT_EQ(Send(33, PathOffsetData("Private\\mine.txt", 0))->result, 1);
    std::string other = LogIn(187907, "other");
    EXPECT_EQ(Send(33, PathOffsetData("Private\\mine.txt", 0), other)->result, 1);
    std::string cookie = LogIn(kUser);
    EXPECT_EQ(Send(33, PathOffsetData("Private\\mine.txt", 0), cookie)->result, 0);
}

class Uploads : public pwtest::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        cookie = LogIn(kUser);
    }
    int Start(const std::string& content, const std::string& name, uint32_t offset = 0,
              uint32_t size = UINT32_MAX) {
        uint32_t announced = size == UINT32_MAX ? static_cast<uint32_t>(content.size()) : size;
        pwtest::Reply r =
            Send(35, UploadStartData(DigestOf(content), announced, offset, name), cookie);
        EXPECT_EQ(r->command, 35);
        EXPECT_EQ(r->dataLength, 0);
        return r->result;
    }
    int Chunk(const std::string& name, const std::string& bytes) {
        pwtest::Reply r = Send(36, ChunkData(name, bytes), cookie);
        EXPECT_EQ(r->command, 36);
        return r->result;
    }
    std::string Target(const std::string& name) { return UserFolder(kUser) + "/" + name; }
    std::string cookie;
};

TEST_F(Uploads, ChunksCompleteIntoTheTargetAndTheResumeFilesGo) {
    std::string content(30000, 'u');
    ASSERT_EQ(Start(content, "notes.txt"), 0);
    EXPECT_TRUE(fs::exists(Target("notes.txt.tmp")));
    EXPECT_TRUE(fs::exists(Target("notes.txt.dat")));
    EXPECT_EQ(Chunk("notes.txt", content.substr(0, 16384)), 0);
    EXPECT_FALSE(fs::exists(Target("notes.txt")));
    EXPECT_EQ(Chunk("notes.txt", content.substr(16384)), 0);
    EXPECT_TRUE(testsupport::ReadFile(Target("notes.txt")) == content);
    EXPECT_FALSE(fs::exists(Target("notes.txt.tmp")));
    EXPECT_FALSE(fs::exists(Target("notes.txt.dat")));
    // The upload is over: a further chunk has nothing to go to.
    EXPECT_EQ(Chunk("notes.txt", "more"), 10);

    std::string log = LogText();
    EXPECT_NE(log.find("begin uploading file :" + Target("notes.txt") + ",cookie: 187906"),
              std::string::npos);
    EXPECT_NE(log.find("uploading data success, file name:" + Target("notes.txt") + ";user:187906"),
              std::string::npos);
    EXPECT_EQ(log.find(cookie), std::string::npos);
}

TEST_F(Uploads, ChunksPastTheAnnouncedSizeAreKept) {
    // The largest chunk that fits one request with this name.
    const std::size_t most = PACKAGE_CLIENT_DATA_MAX - 12 - 7;
    ASSERT_EQ(Start(std::string(30000, 'a'), "two.bin"), 0);
    EXPECT_EQ(Chunk("two.bin", std::string(most, 'a')), 0);
    EXPECT_EQ(Chunk("two.bin", std::string(most, 'b')), 0);
    EXPECT_EQ(fs::file_size(Target("two.bin")), 2 * most);
}

TEST_F(Uploads, SessionNameAndOrderChecks) {
    std::string saved = cookie;
    cookie = "nobody123456";
    EXPECT_EQ(Start("abc", "x.txt"), 7);
    EXPECT_EQ(Chunk("x.txt", "abc"), 7);
    cookie = LogIn(100, "low");  // numbers below the first account are refused
    EXPECT_EQ(Start("abc", "x.txt"), 7);
    cookie = saved;
    EXPECT_EQ(Chunk("never-started.txt", "abc"), 10);
    for (const char* bad :
         {"..\\187907\\x.txt", "a/../../x.txt", "", "sub\\", ".", "x.txt\r\nforged line"}) {
        EXPECT_EQ(Start("abc", bad), 1) << bad;
        EXPECT_EQ(Chunk(bad, "abc"), 1) << bad;
    }
    EXPECT_FALSE(fs::exists(UserFolder(187907)));
    EXPECT_FALSE(fs::exists(privateRoot + "/x.txt"));
}

// Upload names travel in the server's code page: a name that is not text
// of that code page would be stored mangled (two names on one file, names
// no client can ask for), so it is refused. Run under UTF-8 and CP936.
TEST_F(Uploads, NamesTheCodePageCannotHoldAreRefused) {
    const bool cp936 = platform::CodePage() == "CP936";
    struct Case {
        std::string name;
        bool utf8;  // text of UTF-8
        bool gbk;   // text of CP936
    };
    const Case cases[] = {
        {"\xc4\xe3\xba\xc3.txt", false, true},         // "nihao" in CP936
        {"\xe4\xbd\xa0\xe5\xa5\xbd.txt", true, true},  // the same in UTF-8 (other words in CP936)
        {"\xff\xff.txt", false, false},
        {"\xfe\xfe.txt", false, false},
        {"caf\xc3.txt", false, false},  // a lead byte without its tail
        {"plain.txt", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool holds = cp936 ? c.gbk : c.utf8;
        EXPECT_EQ(Start("abc", c.name), holds ? 0 : 1);
        EXPECT_EQ(Chunk(c.name, "abc"), holds ? 0 : 1);
    }
    // What was stored lists under the very names that were sent.
    pwtest::Reply listing = Send(25, PathData("Private"), cookie);
    ASSERT_EQ(listing->result, 0);
    std::string d = listing.Data();
    for (const Case& c : cases) {
        bool holds = cp936 ? c.gbk : c.utf8;
        EXPECT_EQ(d.find(c.name) != std::string::npos, holds) << c.name;
    }
}

TEST_F(Uploads, SizeAndQuotaLimitsAtTheirEdges) {
    EXPECT_EQ(Start("", "edge.bin", 0, 31457280), 0);
    EXPECT_EQ(Start("", "over.bin", 0, 31457281), 20);
    fs::remove_all(UserFolder(kUser));
    parcelwire::UploadTable::Instance().Clear();  // the uploads above went with the folder
    fs::create_directories(UserFolder(kUser));
    MakeSized(Target("filler.bin"), 104857000);
    EXPECT_EQ(Start("", "small.bin", 0, 601), 18);
    EXPECT_EQ(Start("", "small.bin", 0, 600), 0);
}

TEST_F(Uploads, AnnouncedSizesOfUploadsInProgressCountTowardTheQuota) {
    const uint32_t most = 31457280;  // 30 MiB, the largest upload
    int accepted = 0;
    for (int i = 0; i < 5; ++i) {
        accepted += Start("", "part" + std::to_string(i) + ".bin", 0, most) == 0 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 3) << "90 MiB announced of the 100 MiB quota";
    EXPECT_EQ(Start("", "rest.bin", 0, 10u << 20), 18);
    EXPECT_EQ(Start("", "rest.bin", 0, (10u << 20) - 4096), 0);
    // A finished upload counts by its file, no longer by its announcement.
    ASSERT_EQ(Start("tiny", "tiny.txt"), 0);
    ASSERT_EQ(Chunk("tiny.txt", "tiny"), 0);
    EXPECT_EQ(Start("", "more.bin", 0, 4096), 18);
    // A resume of one of the uploads replaces its own announcement.
    ASSERT_EQ(Chunk("part0.bin", "abcd"), 0);
    EXPECT_EQ(Start("", "part0.bin", 4, most), 0);
}

// A second connection of the same client on its own socket.
struct SecondConnection {
    int serverSide = -1;
    int clientSide = -1;
    SecondConnection() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
        listen(listener, 1);
        socklen_t size = sizeof at;
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
        clientSide = socket(AF_INET, SOCK_STREAM, 0);
        connect(clientSide, reinterpret_cast<sockaddr*>(&at), sizeof at);
        serverSide = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~SecondConnection() {
        close(serverSide);
        close(clientSide);
    }
};

// Runs `call` as a request of the connection `other` instead of the test's own.
template <typename Call>
int On(int& serverSide, SecondConnection& other, Call call) {
    std::swap(serverSide, other.serverSide);
    int result = call();
    std::swap(serverSide, other.serverSide);
    return result;
}

TEST_F(Uploads, AnUploadBelongsToItsSessionNotItsConnection) {
    std::string a(30000, 'a');
    std::string b(30000, 'b');
    auto clock = std::make_shared<parcelwire::UploadTable::Clock::time_point>(
        parcelwire::UploadTable::Clock::now());
    parcelwire::UploadTable::Instance().SetClock([clock] { return *clock; });
    struct RestoreClock {
        ~RestoreClock() { parcelwire::UploadTable::Instance().SetClock({}); }
    } restore;

    // A client that connects per request: start on one connection, every
    // chunk on a new one.
    ASSERT_EQ(Start(a, "shared.bin"), 0);
    {
        SecondConnection next;
        EXPECT_EQ(On(serverSide, next, [&] { return Chunk("shared.bin", a.substr(0, 15000)); }), 0);
    }
    // Another client of the same session cannot start the target anew while
    // the upload is active, so the two never mix their bytes...
    SecondConnection other;
    EXPECT_EQ(On(serverSide, other, [&] { return Start(b, "shared.bin"); }), 1);
    {
        SecondConnection next;
        EXPECT_EQ(On(serverSide, next, [&] { return Chunk("shared.bin", a.substr(15000)); }), 0);
    }
    EXPECT_TRUE(testsupport::ReadFile(Target("shared.bin")) == a);

    // ...but may resume it from any connection at the saved offset.
    ASSERT_EQ(Start(b, "next.bin"), 0);
    ASSERT_EQ(Chunk("next.bin", b.substr(0, 10000)), 0);
    EXPECT_EQ(On(serverSide, other, [&] { return Start(b, "next.bin", 10000); }), 0);
    EXPECT_EQ(On(serverSide, other, [&] { return Chunk("next.bin", b.substr(10000, 10000)); }), 0);

    // An upload idle for more than a minute can be started anew.
    *clock += std::chrono::seconds(59);
    EXPECT_EQ(Start(a, "next.bin"), 1);
    *clock += std::chrono::seconds(2);
    ASSERT_EQ(Start(a, "next.bin"), 0);
    ASSERT_EQ(Chunk("next.bin", a.substr(0, 20000)), 0);

    // A new login ends the earlier session: its cookie's chunks get 7, and
    // the new session resumes the same target.
    std::string old = cookie;
    cookie = "Zz_9zQ" + std::to_string(kUser);
    parcelwire::SessionTable::Instance().Replace(kUser, {"teacher", cookie});
    EXPECT_EQ(Send(36, ChunkData("next.bin", a.substr(20000)), old)->result, 7);
    EXPECT_EQ(Chunk("next.bin", a.substr(20000)), 10) << "the new session has not resumed yet";
    ASSERT_EQ(On(serverSide, other, [&] { return Start(a, "next.bin", 20000); }), 0);
    EXPECT_EQ(Chunk("next.bin", a.substr(20000)), 0);
    EXPECT_TRUE(testsupport::ReadFile(Target("next.bin")) == a);
}

// A client of the session that went quiet for longer than a minute finds
// its upload started anew by another client of the same session: its later
// chunks, which name where they belong, are refused instead of landing in
// the other upload, and the target is exactly the other client's file.
TEST_F(Uploads, ALateClientsChunksNeverLandInAnUploadStartedAnew) {
    auto clock = std::make_shared<parcelwire::UploadTable::Clock::time_point>(
        parcelwire::UploadTable::Clock::now());
    parcelwire::UploadTable::Instance().SetClock([clock] { return *clock; });
    struct RestoreClock {
        ~RestoreClock() { parcelwire::UploadTable::Instance().SetClock({}); }
    } restore;
    const std::string a(45000, 'a');
    const std::string b(45000, 'b');
    auto chunkAt = [&](uint32_t offset, const std::string& bytes) {
        pwtest::Bytes data = ChunkData("late.bin", bytes);
        // The offset the client sends follows the name (its 8 bytes after 2 + 2).
        for (int i = 0; i < 4; ++i) {
            data[12 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(offset >> (8 * i));
        }
        return Send(36, data, cookie)->result;
    };
    ASSERT_EQ(Start(a, "late.bin"), 0);
    ASSERT_EQ(chunkAt(0, a.substr(0, 15000)), 0);
    *clock += std::chrono::minutes(2);
    SecondConnection other;
    ASSERT_EQ(On(serverSide, other, [&] { return Start(b, "late.bin"); }), 0);
    EXPECT_EQ(chunkAt(15000, a.substr(15000, 15000)), 10) << "the late client's chunk";
    ASSERT_EQ(chunkAt(0, b.substr(0, 15000)), 0);
    EXPECT_EQ(chunkAt(30000, a.substr(30000)), 10) << "the late client's chunk";
    ASSERT_EQ(chunkAt(15000, b.substr(15000, 15000)), 0);
    ASSERT_EQ(chunkAt(30000, b.substr(30000)), 0);
    EXPECT_TRUE(testsupport::ReadFile(Target("late.bin")) == b);
}

// The resume files beside an upload's target are out of reach of the names
// a client uploads, and an upload whose resume file lost an entry stops
// rather than writing at 0.
TEST_F(Uploads, ResumeFilesAreOutOfReachOfUploadNames) {
    std::string a(100000, '\0');
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<char>(i % 251);
    }
    for (const char* suffix : {".dat", ".tmp", ".DAT", ".Tmp"}) {
        SCOPED_TRACE(suffix);
        ASSERT_EQ(Start(a, "v.bin"), 0);
        ASSERT_EQ(Chunk("v.bin", a.substr(0, 20000)), 0);
        std::string other(16000, 'b');
        EXPECT_EQ(Start(other, std::string("v.bin") + suffix), 1);
        EXPECT_EQ(Chunk(std::string("v.bin") + suffix, other), 1);
        for (std::size_t at = 20000; at < a.size(); at += 20000) {
            ASSERT_EQ(Chunk("v.bin", a.substr(at, 20000)), 0);
        }
        EXPECT_TRUE(testsupport::ReadFile(Target("v.bin")) == a);
        fs::remove_all(UserFolder(kUser));
    }
    // "Offset" or "FileSize" missing: the chunk fails and nothing completes.
    for (const char* lost : {"Offset", "FileSize"}) {
        SCOPED_TRACE(lost);
        ASSERT_EQ(Start(a, "w.bin"), 0);
        ASSERT_EQ(Chunk("w.bin", a.substr(0, 20000)), 0);
        std::string info = Target("w.bin.tmp");
        std::string kept = "[FileInfo]\r\nFileName=w.bin\r\n";
        kept += std::string(lost) == "Offset" ? "FileSize=100000\r\n" : "Offset=20000\r\n";
        testsupport::WriteFile(info, kept);
        EXPECT_EQ(Chunk("w.bin", a.substr(20000, 20000)), 10);
        EXPECT_FALSE(fs::exists(Target("w.bin")));
        EXPECT_EQ(Start(a, "w.bin", 20000), 11) << "a resume needs both entries";
        fs::remove_all(UserFolder(kUser));
    }
}

TEST_F(Uploads, SameFileIsRefusedAndADifferentOneMovesTheOldAside) {
    fs::create_directories(UserFolder(kUser));
    testsupport::WriteFile(Target("plan.doc"), "first");
    EXPECT_EQ(Start("first", "plan.doc"), 19);
    EXPECT_EQ(testsupport::ReadFile(Target("plan.doc")), "first");
    EXPECT_FALSE(fs::exists(Target("plan.doc.tmp")));

    ASSERT_EQ(Start("second", "plan.doc"), 0);
    EXPECT_EQ(testsupport::ReadFile(Target("plan1.doc")), "first");
    ASSERT_EQ(Chunk("plan.doc", "second"), 0);
    ASSERT_EQ(Start("third", "plan.doc"), 0);
    EXPECT_EQ(testsupport::ReadFile(Target("plan2.doc")), "second");
    testsupport::WriteFile(Target("README"), "old");
    ASSERT_EQ(Start("new", "README"), 0);
    EXPECT_EQ(testsupport::ReadFile(Target("README1")), "old");
}

TEST_F(Uploads, ResumeChecksOffsetSizeAndPartsAndContinuesAtTheSavedOffset) {
    std::string content(50000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i % 253);
    }
    EXPECT_EQ(Start(content, "film.avi", 16384), 11);  // nothing to resume yet
    ASSERT_EQ(Start(content, "film.avi"), 0);
    ASSERT_EQ(Chunk("film.avi", content.substr(0, 16384)), 0);
    // The server restarts: its upload table is gone, the resume files stay.
    parcelwire::UploadTable::Instance().Clear();
    EXPECT_EQ(Chunk("film.avi", content.substr(16384, 16384)), 10);
    EXPECT_EQ(Start(content, "film.avi", 32768), 8);
    EXPECT_EQ(Start(content, "film.avi", 16384, 50001), 9);
    ASSERT_EQ(Start(content, "film.avi", 16384), 0);
    ASSERT_EQ(Chunk("film.avi", content.substr(16384, 16384)), 0);
    // The first 32768 bytes are in place; the next chunk lands after them.
    EXPECT_TRUE(testsupport::ReadFile(Target("film.avi.dat")) == content.substr(0, 32768));
    ASSERT_EQ(Chunk("film.avi", content.substr(32768)), 0);
    EXPECT_TRUE(testsupport::ReadFile(Target("film.avi")) == content);
    // Starting anew at offset 0 (once the upload is no longer active: the
    // server restarted) discards earlier partial data.
    ASSERT_EQ(Start("abcdef", "other.txt"), 0);
    ASSERT_EQ(Chunk("other.txt", "abc"), 0);
    parcelwire::UploadTable::Instance().Clear();
    ASSERT_EQ(Start("abcdef", "other.txt"), 0);
    EXPECT_EQ(fs::file_size(Target("other.txt.dat")), 0u);
}

TEST_F(Uploads, FailedCompletionKeepsTheReceivedDataAndSaysSo) {
    ASSERT_EQ(Start("0123456789", "doc.txt"), 0);
    ASSERT_EQ(Chunk("doc.txt", "01234"), 0);
    // Something now occupies the target's name and cannot be replaced.
    fs::create_directories(Target("doc.txt") + "/blocker");
    EXPECT_EQ(Chunk("doc.txt", "56789"), 10);
    EXPECT_EQ(testsupport::ReadFile(Target("doc.txt.dat")), "0123456789");
    EXPECT_TRUE(fs::exists(Target("doc.txt.tmp")));
    // Once the obstacle is gone the client resumes and completes.
    fs::remove_all(Target("doc.txt"));
    ASSERT_EQ(Start("0123456789", "doc.txt", 10), 0);
    EXPECT_EQ(Chunk("doc.txt", ""), 0);
    EXPECT_EQ(testsupport::ReadFile(Target("doc.txt")), "0123456789");
}

// The 31-bit key uploads in progress were once kept under.
uint32_t RsKey(const std::string& s) {
    uint32_t h = 0;
    uint32_t a = 63689;
    for (char c : s) {
        h = h * a + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        a *= 378551;
    }
    return h & 0x7FFFFFFF;
}

TEST_F(Uploads, TwoUploadsWhoseTargetsShareAnOldKeyKeepTheirOwnData) {
    std::unordered_map<uint32_t, std::string> seen;
    std::string first;
    std::string second;
    for (int i = 0; first.empty(); ++i) {
        std::string name = "c" + std::to_string(i) + ".txt";
        auto [it, fresh] = seen.emplace(RsKey(Target(name)), name);
        if (!fresh) {
            first = it->second;
            second = name;
        }
    }
    ASSERT_EQ(Start("first upload", first), 0);
    ASSERT_EQ(Start("second upload", second), 0);
    ASSERT_EQ(Chunk(first, "first upload"), 0);
    ASSERT_EQ(Chunk(second, "second upload"), 0);
    EXPECT_EQ(testsupport::ReadFile(Target(first)), "first upload");
    EXPECT_EQ(testsupport::ReadFile(Target(second)), "second upload");
}

// A write fails (full disk, I/O error, once or from then on) anywhere in an
// upload: the client is told, no partial file takes the target's name, and
// what the resume files say lets the client finish the file.
#ifdef TABULO_TEST_HOOKS  // the write-fault switch exists in test builds only
TEST_F(Uploads, AFailedWriteLeavesTheWholeFileOrAResumableUpload) {
    std::string content(40000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 7) % 251);
    }
    const std::string name = "lesson.pdf";
    auto sendFrom = [&](std::size_t from) {
        for (std::size_t at = from; at < content.size(); at += 16384) {
            if (Chunk(name, content.substr(at, 16384)) != 0) {
                return false;
            }
        }
        return true;
    };
    for (const testsupport::WriteFault& fault : testsupport::kWriteFaults) {
        int faulted = testsupport::ForEachWriteFault(
            fault, [&](long) { return Start(content, name) == 0 && sendFrom(0); },
            [&](long n, bool ok) {
                SCOPED_TRACE("write " + std::to_string(n) + " failed, error " +
                             std::to_string(fault.error) +
                             (fault.persistent ? " from then on" : ""));
                if (fs::exists(Target(name))) {
                    EXPECT_TRUE(testsupport::ReadFile(Target(name)) == content)
                        << "a partial file took the target's name";
                    EXPECT_FALSE(fs::exists(Target(name + ".tmp")));
                    EXPECT_FALSE(fs::exists(Target(name + ".dat")));
                } else {
                    EXPECT_FALSE(ok) << "success reported, but no file";
                    // The client resumes where the server says it stopped, or
                    // starts anew when the server refuses to resume.
                    std::size_t offset = 0;
                    if (fs::exists(Target(name + ".tmp"))) {
                        offset = static_cast<std::size_t>(std::atol(
                            platform::ReadProfileString(Target(name + ".tmp"), "FileInfo", "Offset")
                                .c_str()));
                    }
                    if (offset == 0 || Start(content, name, static_cast<uint32_t>(offset)) != 0) {
                        offset = 0;
                        ASSERT_EQ(Start(content, name), 0);
                    }
                    ASSERT_TRUE(sendFrom(offset));
                    EXPECT_TRUE(testsupport::ReadFile(Target(name)) == content)
                        << "resumed at " << offset;
                }
                fs::remove_all(UserFolder(kUser));
            });
        EXPECT_GE(faulted, 3) << "the upload's writes never reached WriteAll";
    }
}
#endif

TEST_F(Uploads, DeleteOnlyInTheUsersOwnFolder) {
    fs::create_directories(UserFolder(kUser));
    fs::create_directories(UserFolder(187907));
    testsupport::WriteFile(Target("gone.txt"), "x");
    testsupport::WriteFile(UserFolder(187907) + "/theirs.txt", "x");
    testsupport::WriteFile(gallery + "/public.txt", "x");
    struct Case {
        std::string path;
        int result;
    };
    const Case cases[] = {
        {"Rootlist\\public.txt", 1},
        {"Xyzzy12\\gone.txt", 1},
        {"Private\\..\\187907\\theirs.txt", 1},
        {"Private", 1},
        {"Private\\missing.txt", 1},
        {"Private\\gone.txt", 0},
    };
    for (const Case& c : cases) {
        pwtest::Reply r = Send(38, PathData(c.path), cookie);
        EXPECT_EQ(r->command, 38);
        EXPECT_EQ(r->result, c.result) << c.path;
    }
    EXPECT_FALSE(fs::exists(Target("gone.txt")));
    EXPECT_TRUE(fs::exists(UserFolder(187907) + "/theirs.txt"));
    EXPECT_TRUE(fs::exists(gallery + "/public.txt"));
    EXPECT_NE(LogText().find("Delete uploading file OK,User ID:187906"), std::string::npos);
}

}  // namespace
