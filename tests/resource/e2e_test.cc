// The resource service end to end: the real resource-server on a free
// loopback port, driven by resource-client and by raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "parcelwire/Parcelwire.h"
#include "testsupport/media.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

Bytes Request(int command, const Bytes& data, int mark = 18) {
    auto req = std::make_unique<tagPackageClient>();
    std::memset(req.get(), 0, sizeof *req);
    req->mark = static_cast<int16_t>(mark);
    req->command = static_cast<int16_t>(command);
    req->dataLength = static_cast<int16_t>(data.size());
    if (!data.empty()) {
        std::memcpy(req->data, data.data(), data.size());
    }
    req->languageId = 1033;
    Bytes wire(data.size() + PACKAGE_CLIENT_OVERHEAD);
    int n = 0;
    EncodeClientPacket(*req, wire.data(), n);
    return wire;
}

Bytes PathOffset(const std::string& path, uint32_t offset) {
    Bytes b(4 + path.size() + 4, 0);
    b[2] = static_cast<unsigned char>(path.size());
    std::memcpy(b.data() + 4, path.data(), path.size());
    for (size_t i = 0; i < 4; ++i) {
        b[4 + path.size() + i] = static_cast<unsigned char>(offset >> (8 * i));
    }
    return b;
}

class Socket {
  public:
    explicit Socket(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() { close(fd_); }
    bool connected() const { return connected_; }
    bool Send(const Bytes& b) {
        return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    bool ReadExactly(unsigned char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd_, out + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // The next reply, or nothing when the connection closed or stayed silent.
    std::optional<tagPackageServer> Reply() {
        Bytes in(PACKAGE_SERVER_DATA_MAX + PACKAGE_SERVER_OVERHEAD);
        if (!ReadExactly(in.data(), 12)) {
            return std::nullopt;
        }
        int n = static_cast<int16_t>(in[6] | (in[7] << 8));
        if (n < 0 || n > PACKAGE_SERVER_DATA_MAX ||
            !ReadExactly(in.data() + 12, static_cast<std::size_t>(n) + 3)) {
            return std::nullopt;
        }
        tagPackageServer r{};
        DecodeClientPacket(in.data(), n + PACKAGE_SERVER_OVERHEAD, r);
        return r;
    }
    // True when the server closed this connection within the receive time-out.
    bool ClosedByServer() {
        char c;
        return recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class ResourceService : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TABULO_DIGEST_SALT", "E2e-Tests-Salt!", 1);
        setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
        fs::create_directories(home / "Locale");
        fs::create_directories(home / "gallery/Maths");
        fs::create_directories(home / "private");
        fs::create_directories(home / "work");
        testsupport::WriteFile(home / "Locale/ipconfig.ini",
                               "[Root]\r\nRootPath=" + (home / "gallery") +
                                   "\r\nUploadPath=" + (home / "private") + "\r\n");
        testsupport::WriteFile(home / "gallery/Maths/fractions.ppt", Pattern(50000, 1));
        testsupport::WriteFile(home / "gallery/film.avi", Pattern(5 * 20480 + 7, 2));
        testsupport::WriteFile(home / "secret.txt", "outside the roots");
    }

    void StartServer(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {RESOURCE_SERVER, "--home", home.path(), "--port", "0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<e2e::Child>(argv);
        std::string out = server->WaitForOutput("\n", 20);
        out = server->WaitForOutput("listening on", 20);
        std::size_t colon = out.find("127.0.0.1:");
        ASSERT_NE(colon, std::string::npos) << out;
        port = static_cast<uint16_t>(std::atoi(out.c_str() + colon + 10));
        ASSERT_GT(port, 0);
    }

    e2e::Finished Client(std::vector<std::string> args) {
        std::vector<std::string> argv = {RESOURCE_CLIENT, "--port", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::Run(argv, home / "work");
    }

    testsupport::TempDir home;
    std::unique_ptr<e2e::Child> server;
    uint16_t port = 0;
};

TEST_F(ResourceService, ClientListsAndDownloadsTheGallery) {
    StartServer();
    e2e::Finished ls = Client({"ls", "Rootlist"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("dir   Maths"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("file  film.avi"), std::string::npos) << ls.out;
    e2e::Finished maths = Client({"ls", "Rootlist/Maths"});
    EXPECT_EQ(maths.out, "file  fractions.ppt\n");

    e2e::Finished get = Client({"get", "Rootlist/Maths/fractions.ppt"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(testsupport::ReadFile(home / "work/fractions.ppt") == Pattern(50000, 1));

    e2e::Finished missing = Client({"get", "Rootlist/none.ppt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot download"), std::string::npos);
}

TEST_F(ResourceService, InterruptedDownloadResumesAtItsLastWholeChunk) {
    StartServer();
    e2e::Finished first = Client({"--max-chunks", "2", "get", "Rootlist/film.avi", "copy.avi"});
    EXPECT_EQ(first.status, 3) << first.err;
    EXPECT_EQ(fs::file_size(home / "work/copy.avi.part"), 40960u);
    EXPECT_FALSE(fs::exists(home / "work/copy.avi"));
    e2e::Finished second = Client({"get", "Rootlist/film.avi", "copy.avi"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("resuming copy.avi at 40960 bytes"), std::string::npos);
    EXPECT_TRUE(testsupport::ReadFile(home / "work/copy.avi") == Pattern(5 * 20480 + 7, 2));
    EXPECT_FALSE(fs::exists(home / "work/copy.avi.part"));
}

TEST_F(ResourceService, NothingOutsideTheRootsIsReachable) {
    StartServer();
    for (const char* path : {"Rootlist/../secret.txt", "Rootlist\\..\\secret.txt",
                             "Private/../../secret.txt", "Rootlist/../../etc/passwd"}) {
        e2e::Finished get = Client({"get", path, "stolen.txt"});
        EXPECT_EQ(get.status, 1) << path;
    }
    EXPECT_FALSE(fs::exists(home / "work/stolen.txt"));
    EXPECT_EQ(Client({"rm", "Private/../../secret.txt"}).status, 1);
    EXPECT_EQ(Client({"rm", "Rootlist/film.avi"}).status, 1);
    EXPECT_TRUE(fs::exists(home / "secret.txt"));
    EXPECT_TRUE(fs::exists(home / "gallery/film.avi"));
    e2e::Finished put = Client({"put", home / "secret.txt"});
    EXPECT_EQ(put.status, 1);
    EXPECT_NE(put.err.find("no valid session"), std::string::npos) << put.err;
}

TEST_F(ResourceService, RawSocketsFramingAndBadInput) {
    StartServer();
    // Two requests in one write get two replies, in order.
    Socket a(port);
    ASSERT_TRUE(a.connected());
    Bytes two = Request(33, PathOffset("Rootlist\\film.avi", 0));
    Bytes chunk = Request(34, PathOffset("Rootlist\\film.avi", 20480));
    two.insert(two.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(a.Send(two));
    auto r1 = a.Reply();
    auto r2 = a.Reply();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->command, 33);
    EXPECT_EQ(r2->command, 34);
    EXPECT_EQ(r2->result, 0);

    // A negative header field: the malformed-request reply, and the connection goes on.
    Bytes negative = Request(33, PathOffset("Rootlist\\film.avi", 0));
    negative[9] = 0xFF;
    ASSERT_TRUE(a.Send(negative));
    auto bad = a.Reply();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->command, 35);
    EXPECT_EQ(bad->result, 101);
    // A wrong mark: no reply, but the connection still answers the next request.
    ASSERT_TRUE(a.Send(Request(33, PathOffset("Rootlist\\film.avi", 0), 17)));
    ASSERT_TRUE(a.Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    auto after = a.Reply();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->command, 33);
    EXPECT_EQ(after->result, 0);

    // A stalled half request and a dead client cost only their own connections.
    Socket stalled(port);
    Bytes half = Request(34, PathOffset("Rootlist\\film.avi", 0));
    half.resize(20);
    ASSERT_TRUE(stalled.Send(half));
    {
        Socket gone(port);
        ASSERT_TRUE(gone.Send(half));
    }
    // A header announcing more than a request may hold closes that connection only.
    Socket huge(port);
    Bytes header = Request(34, {});
    header[6] = 0x01;
    header[7] = 0x51;  // dataLength 20737
    ASSERT_TRUE(huge.Send(header));
    EXPECT_TRUE(huge.ClosedByServer());

    ASSERT_TRUE(a.Send(Request(34, PathOffset("Rootlist\\film.avi", 0))));
    auto still = a.Reply();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->result, 0);
    EXPECT_EQ(still->dataLength, 4 + static_cast<int>((home / "gallery/film.avi").size()) + 20480);
}

TEST_F(ResourceService, ConnectionBoundAndCleanStop) {
    StartServer({"--max-connections", "2", "--idle-timeout", "60"});
    auto one = std::make_unique<Socket>(port);
    Socket two(port);
    ASSERT_TRUE(one->connected() && two.connected());
    ASSERT_TRUE(one->Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    ASSERT_TRUE(one->Reply());
    ASSERT_TRUE(two.Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    ASSERT_TRUE(two.Reply());
    // A third client is closed at once (well before any time-out).
    Socket three(port);
    EXPECT_TRUE(three.ClosedByServer());
    // A place that frees up is taken again.
    one.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Socket four(port);
    ASSERT_TRUE(four.Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    EXPECT_TRUE(four.Reply());

    server->Signal(SIGTERM);
    e2e::Finished end = server->Wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_NE(end.out.find("stopping"), std::string::npos);
}

TEST_F(ResourceService, SilentAndStalledConnectionsAreClosedAfterTheIdleTimeOut) {
    StartServer({"--idle-timeout", "1"});
    Socket silent(port);
    Socket stalled(port);
    Bytes half = Request(34, PathOffset("Rootlist\\film.avi", 0));
    half.resize(20);
    ASSERT_TRUE(stalled.Send(half));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(stalled.ClosedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // The server itself goes on.
    Socket fresh(port);
    ASSERT_TRUE(fresh.Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    EXPECT_TRUE(fresh.Reply());
}

TEST_F(ResourceService, ServerWithoutSaltRefusesToStart) {
    unsetenv("TABULO_DIGEST_SALT");
    e2e::Finished f = e2e::Run({RESOURCE_SERVER, "--home", home.path(), "--port", "0"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("DigestSalt"), std::string::npos) << f.err;
}

TEST_F(ResourceService, ThumbnailsOfPicturesAndVideosOverTheWire) {
    ASSERT_TRUE(testsupport::Ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=640x480", "-frames:v", "1",
                                     home / "gallery/Maths/board.JPG"}));
    ASSERT_TRUE(testsupport::Ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=320x240:r=25:d=2", "-c:v",
                                     "mpeg4", home / "gallery/clip.avi"}));
    StartServer();
    Socket s(port);
    ASSERT_TRUE(s.connected());
    struct Case {
        std::string path;
        std::string resolved;
        testsupport::Colour colour;
    };
    const Case cases[] = {
        {"Rootlist\\Maths\\board.JPG", home / "gallery/Maths/board.JPG", {255, 0, 0}},
        {"Rootlist\\clip.avi", home / "gallery/clip.avi", {0, 0, 255}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(s.Send(Request(32, PathOffset(c.path, 0))));
        auto r = s.Reply();
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->command, 32);
        EXPECT_EQ(r->result, 0);
        std::size_t at = 4 + c.resolved.size();
        ASSERT_EQ(r->dataLength, static_cast<int>(at + 2 + 12054)) << c.path;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r->data) + 4, c.resolved.size()), c.resolved);
        EXPECT_EQ(r->data[at] | (r->data[at + 1] << 8), 0);  // kind
        testsupport::BitmapFile bmp(r->data + at + 2, 12054);
        ASSERT_TRUE(bmp.valid());
        EXPECT_EQ(bmp.width(), 60);
        EXPECT_EQ(bmp.height(), 50);
        testsupport::Colour px = bmp.At(30, 25);
        EXPECT_NEAR(px.r, c.colour.r, 24) << c.path;
        EXPECT_NEAR(px.g, c.colour.g, 24) << c.path;
        EXPECT_NEAR(px.b, c.colour.b, 24) << c.path;
    }
    // film.avi holds no video: kind 0 and no picture. An escape: result 1.
    ASSERT_TRUE(s.Send(Request(32, PathOffset("Rootlist\\film.avi", 0))));
    auto none = s.Reply();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->result, 0);
    EXPECT_EQ(none->dataLength, static_cast<int>(4 + (home / "gallery/film.avi").size() + 2));
    ASSERT_TRUE(s.Send(Request(32, PathOffset("Rootlist\\..\\secret.txt", 0))));
    auto escape = s.Reply();
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->result, 1);
    EXPECT_EQ(escape->dataLength, 0);
}

}  // namespace
