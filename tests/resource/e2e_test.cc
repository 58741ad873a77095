// The resource service end to end: the real resource-server on a free
// loopback port, driven by resource-client and by raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include "parcelwire/Client.h"
#include "testsupport/media.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Builds n repeatable bytes from a seed, so a test can call it again with the same arguments to
// get the contents it expects instead of keeping a copy. Files made with different seeds differ,
// so mixing them up shows in a comparison.
std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The arithmetic is meant to wrap at 32 bits: seed 1 starts at 2654435762, and seed 2 starts
    // at 1013904227 after the wrap. The loop then takes the top byte of each step.
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// A request's wire bytes, built by the client layer (mark changed after for
// the wrong-mark case).
Bytes Request(int command, const Bytes& data, int mark = 18) {
    Bytes wire;
    EXPECT_TRUE(parcelwire::EncodeRequestFrame(command, data, "", 1033, wire));
    // The mark is overwritten after encoding, so a frame with a wrong mark is otherwise exactly
    // what the client layer builds. Byte 0 is the only one touched here.
    wire[0] = static_cast<unsigned char>(mark);
    return wire;
}

// Builds the data part shared by commands 33 and 34: a server path and a byte offset. The raw
// tests write the path with backslashes, while resource-client is given forward slashes.
Bytes PathOffset(const std::string& path, uint32_t offset) {
    Bytes data;
    std::string error;
    EXPECT_TRUE(parcelwire::BuildData(parcelwire::DownloadRequest{path, offset}, data, error));
    return data;
}

// A raw client: the client layer's connection, sending bytes as given.
class Socket {
  public:
    // A constructor cannot use ASSERT_*, which returns from a void function, so the outcome is
    // kept in connected_ for the test to check. The time-out is set before Open so that it is in
    // place from the start.
    explicit Socket(uint16_t port) {
        c_.SetTimeout(5000);
        connected_ = c_.Open("127.0.0.1", port, error_);
    }
    bool connected() const { return connected_; }
    bool Send(const Bytes& b) { return c_.SendBytes(b, error_); }
    // The next reply, or nothing when the connection closed or stayed silent.
    std::optional<parcelwire::Reply> Reply() {
        parcelwire::Reply r;
        // Silence, a close and a failed read all end up as nothing here. A test that must tell a
        // close from silence uses ClosedByServer instead.
        if (!c_.Receive(r, error_)) {
            return std::nullopt;
        }
        return r;
    }
    // True when the server closed this connection within the time-out.
    bool ClosedByServer() {
        parcelwire::Reply r;
        // Receive also fails on a time-out, so only the error text tells the two apart, and this
        // check depends on that wording in the client layer. A reply that arrives first is
        // consumed and makes the answer false.
        return !c_.Receive(r, error_) && error_.find("closed the connection") != std::string::npos;
    }

  private:
    parcelwire::Connection c_;
    bool connected_ = false;
    std::string error_;
};

// Gives each test its own folder tree and environment. SetUp does not start the server, because
// some tests first add files, pass options or change the environment; they call StartServer when
// ready, and only then is port valid for Client and Socket.
class ResourceService : public ::testing::Test {
  protected:
    void SetUp() override {
        // Child processes inherit the environment as it is when they start, so this must come
        // before any server runs. Setting it again for each test also repairs what a test has
        // unset.
        setenv("TABULO_DIGEST_SALT", "E2e-Tests-Salt!", 1);
        setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
        fs::create_directories(home / "Locale");
        fs::create_directories(home / "gallery/Maths");
        fs::create_directories(home / "private");
        fs::create_directories(home / "work");
        // The two roots are written as absolute paths because the temporary folder differs from
        // run to run. Tests reach gallery as Rootlist; private is the upload root.
        testsupport::WriteFile(home / "Locale/ipconfig.ini",
                               "[Root]\r\nRootPath=" + (home / "gallery") +
                                   "\r\nUploadPath=" + (home / "private") + "\r\n");
        testsupport::WriteFile(home / "gallery/Maths/fractions.ppt", Pattern(50000, 1));
        // The length is 102407 bytes: five whole chunks of 20480 and a sixth of only 7, so
        // downloads also meet a short last chunk.
        testsupport::WriteFile(home / "gallery/film.avi", Pattern(5 * 20480 + 7, 2));
        // This lies beside gallery and private, not inside them, so a single step up from Rootlist
        // would name it if the server followed "..".
        testsupport::WriteFile(home / "secret.txt", "outside the roots");
    }

    // Port 0 lets the system pick a free port, and the real one is read back from the server's
    // output. A second call replaces the earlier child and port. A failed ASSERT here leaves only
    // this function, not the test that called it.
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

    // Runs resource-client to its end inside home/work, so relative output names land there. The
    // fixture's --port goes first and the test's arguments after it, which lets a case add a
    // --port of its own.
    e2e::Finished Client(std::vector<std::string> args) {
        std::vector<std::string> argv = {RESOURCE_CLIENT, "--port", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::Run(argv, home / "work");
    }

    testsupport::TempDir home;
    std::unique_ptr<e2e::Child> server;
    uint16_t port = 0;
};

TEST_F(ResourceService, ClientListsWithSizesAndDownloadsWhereItIsTold) {
    StartServer();
    e2e::Finished ls = Client({"ls", "Rootlist"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("dir             -  Maths\n"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("file       102407  film.avi\n"), std::string::npos) << ls.out;
    // The whole output is compared, so this also shows that a trailing slash is accepted and that
    // the folder lists nothing but its one file.
    EXPECT_EQ(Client({"ls", "Rootlist/Maths/"}).out, "file        50000  fractions.ppt\n");

    e2e::Finished get = Client({"-q", "get", "Rootlist/Maths/fractions.ppt"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.err, "") << "-q: no progress, no summary";
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 50000 binary bytes, as EXPECT_EQ
    // would.
    EXPECT_TRUE(testsupport::ReadFile(home / "work/fractions.ppt") == Pattern(50000, 1));
    // Into a folder, and to standard output.
    fs::create_directories(home / "work/into");
    ASSERT_EQ(Client({"get", "Rootlist/film.avi", "into"}).status, 0);
    EXPECT_TRUE(testsupport::ReadFile(home / "work/into/film.avi") == Pattern(5 * 20480 + 7, 2));
    e2e::Finished piped = Client({"get", "Rootlist/film.avi", "-"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == Pattern(5 * 20480 + 7, 2));
    // A "-" means standard output; a file of this name would show that the client had treated it
    // as an ordinary target and begun a partial download.
    EXPECT_FALSE(fs::exists(home / "work/-.part"));
}

TEST_F(ResourceService, ClientFailuresSayWhatWentWrongAndLeaveNothingBehind) {
    StartServer();
    // One failing command line, with the exit status and a piece of the error text it must give.
    // Status 2 stands for a command line the client does not accept, status 1 for a command that
    // was understood but refused or failed.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {{"get", "Rootlist/none.ppt"},
         1,
         "cannot download Rootlist/none.ppt: no such file, or the server does not serve it"},
        {{"ls", "Rootlist/Nothing"}, 1, "cannot list Rootlist/Nothing: no such folder"},
        {{"ls", "Private"}, 1, "Private is in your folder: log in first"},
        {{"--cookie", "Stale1187906", "ls", "Private"}, 1, "cannot list Private: no valid session"},
        {{"--cookie", "Stale1187906", "rm", "Private/x.txt"},
         1,
         "cannot delete Private/x.txt: no such file in your folder"},
        {{"ls", "Elsewhere"}, 2, "not a server path"},
        {{"rm", "Rootlist/film.avi"}, 2, "rm deletes a file of your folder"},
        {{"register", "a-name-longer-than-20", "x@y.example"},
         1,
         "has 21 bytes; the server takes at most 20"},
        {{"register", "mei", "not-an-address"}, 1, "is not an e-mail address"},
        {{"verify", "mei", "ABC"}, 1, "a confirmation code has 6 characters"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"get"}, 2, "usage: resource-client get PATH"},
        {{"--port", "http", "ls", "Rootlist"}, 2, "--port needs a port number"},
        {{"--bogus", "ls", "Rootlist"}, 2, "unknown option --bogus"},
        {{"--timeout", "soon", "ls", "Rootlist"}, 2, "--timeout needs a number of seconds"},
    };
    for (const Case& k : cases) {
        e2e::Finished f = Client(k.args);
        EXPECT_EQ(f.status, k.status) << k.args[0] << ": " << f.err;
        EXPECT_NE(f.err.find(k.error), std::string::npos) << f.err;
        // Usage errors print exactly two lines, the message and the hint, so the newline count
        // guards against extra output such as a full help text.
        if (k.status == 2) {
            EXPECT_NE(f.err.find("try 'resource-client --help'"), std::string::npos) << f.err;
            EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 2) << f.err;
        }
    }
    EXPECT_FALSE(fs::exists(home / "work/none.ppt.part")) << "a failed get leaves no .part";
    // Checked after the whole table, so a file left in the working folder by whichever case fails
    // the test.
    EXPECT_TRUE(fs::is_empty(home / "work"));

    e2e::Finished help = Client({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("thumb PATH [OUT.bmp]"), std::string::npos);
    EXPECT_EQ(Client({"--version"}).status, 0);
}

TEST_F(ResourceService, InterruptedDownloadResumesAtItsLastWholeChunk) {
    StartServer();
    e2e::Finished first = Client({"--max-chunks", "2", "get", "Rootlist/film.avi", "copy.avi"});
    // Status 3 marks a download that stopped early but can be resumed. Two chunks make 2 * 20480 =
    // 40960 bytes, held in the .part file; the final name must not exist until the download is
    // complete.
    EXPECT_EQ(first.status, 3) << first.err;
    EXPECT_EQ(fs::file_size(home / "work/copy.avi.part"), 40960u);
    EXPECT_FALSE(fs::exists(home / "work/copy.avi"));
    // The same command without the limit finds the .part file and asks only for the remaining
    // 61447 bytes, three whole chunks and 7 bytes. Comparing the full contents afterwards would
    // show a gap or an overlap at the join.
    e2e::Finished second = Client({"get", "Rootlist/film.avi", "copy.avi"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("resuming copy.avi at 40960 bytes"), std::string::npos);
    EXPECT_TRUE(testsupport::ReadFile(home / "work/copy.avi") == Pattern(5 * 20480 + 7, 2));
    EXPECT_FALSE(fs::exists(home / "work/copy.avi.part"));
}

TEST_F(ResourceService, NothingOutsideTheRootsIsReachable) {
    StartServer();
    // Both separators are tried because server paths may come with either. Each download names the
    // same target file, so one check after the loop covers them all.
    for (const char* path : {"Rootlist/../secret.txt", "Rootlist\\..\\secret.txt",
                             "Private/../../secret.txt", "Rootlist/../../etc/passwd"}) {
        e2e::Finished get = Client({"get", path, "stolen.txt"});
        EXPECT_EQ(get.status, 1) << path;
    }
    EXPECT_FALSE(fs::exists(home / "work/stolen.txt"));
    // The two refusals differ: a path under Private is accepted as a command and then fails with
    // 1, while rm on Rootlist is already a usage error, 2. The files are then checked on disk,
    // since a status alone would not prove that nothing was deleted.
    EXPECT_EQ(Client({"rm", "Private/../../secret.txt"}).status, 1);
    EXPECT_EQ(Client({"rm", "Rootlist/film.avi"}).status, 2);
    EXPECT_TRUE(fs::exists(home / "secret.txt"));
    EXPECT_TRUE(fs::exists(home / "gallery/film.avi"));
    e2e::Finished put = Client({"put", home / "secret.txt"});
    EXPECT_EQ(put.status, 1);
    EXPECT_NE(put.err.find("uploading needs a session: log in first"), std::string::npos)
        << put.err;
}

TEST_F(ResourceService, RawSocketsFramingAndBadInput) {
    StartServer();
    // Two requests in one write get two replies, in order.
    Socket a(port);
    ASSERT_TRUE(a.connected());
    Bytes two = Request(33, PathOffset("Rootlist\\film.avi", 0));
    Bytes chunk = Request(34, PathOffset("Rootlist\\film.avi", 20480));
    // Joining the frames in one buffer means the server may get both in a single read, so it has
    // to find where the first ends and keep the rest for the next request.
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
    // 0xFF in the high byte of a little-endian signed field sets its sign bit, which makes the
    // value negative. The reply then carries command 35, not the 33 that was asked.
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
    // The length is stored low byte first: 0x51 * 256 + 0x01 = 20737. No such data follows, so the
    // server has to decide from the header alone.
    Bytes header = Request(34, {});
    header[6] = 0x01;
    header[7] = 0x51;  // dataLength 20737
    ASSERT_TRUE(huge.Send(header));
    EXPECT_TRUE(huge.ClosedByServer());

    ASSERT_TRUE(a.Send(Request(34, PathOffset("Rootlist\\film.avi", 0))));
    auto still = a.Reply();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->result, 0);
    // A chunk reply holds 4 bytes, then the file's full path on disk, then the chunk, so the
    // expected size depends on how long the temporary folder's name is.
    EXPECT_EQ(still->data.size(), 4 + (home / "gallery/film.avi").size() + 20480);
}

TEST_F(ResourceService, ConnectionBoundAndCleanStop) {
    // The idle time-out is far longer than the test, so a connection that closes here was not
    // closed for being idle.
    StartServer({"--max-connections", "2", "--idle-timeout", "60"});
    auto one = std::make_unique<Socket>(port);
    Socket two(port);
    ASSERT_TRUE(one->connected() && two.connected());
    // A connect can succeed in the kernel before the server has accepted it. Waiting for a reply
    // on both connections proves that they hold the two places before a third client comes.
    ASSERT_TRUE(one->Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    ASSERT_TRUE(one->Reply());
    ASSERT_TRUE(two.Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    ASSERT_TRUE(two.Reply());
    // A third client is closed at once (well before any time-out).
    Socket three(port);
    // The close is checked, not the connect, because the connect may succeed even for a client
    // that is turned away.
    EXPECT_TRUE(three.ClosedByServer());
    // A place that frees up is taken again.
    one.reset();
    // Gives the server time to notice that the first connection is gone; without the pause the new
    // client could still be counted as one too many.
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
    // The clock starts after the connections were opened, so slightly less than the full second
    // may be left. That is why the lower bound below is 900 ms; a server that never closed them
    // would run into the client's own time-out and fail the checks above it.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(stalled.ClosedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // The server itself goes on.
    Socket fresh(port);
    ASSERT_TRUE(fresh.Send(Request(33, PathOffset("Rootlist\\film.avi", 0))));
    EXPECT_TRUE(fresh.Reply());
}

TEST_F(ResourceService, ServerLogsUnderItsLogDirAndSaysWhenLogsWouldBeLost) {
    StartServer({"--log-dir", home / "logs"});
    ASSERT_EQ(Client({"ls", "Rootlist"}).status, 0);
    server->Signal(SIGTERM);
    e2e::Finished end = server->Wait();
    EXPECT_NE(end.out.find("logs in " + (home / "logs/resource-server_LOG/")), std::string::npos)
        << end.out;
    EXPECT_EQ(end.err.find("warning"), std::string::npos) << end.err;
    std::string lines;
    for (auto& e : fs::recursive_directory_iterator(home / "logs/resource-server_LOG")) {
        // rfind with position 0 only tests whether the name begins with USER. The search is
        // recursive, so the test does not depend on how the folders below are arranged.
        if (e.is_regular_file() && e.path().filename().string().rfind("USER", 0) == 0) {
            lines += testsupport::ReadFile(e.path().string());
        }
    }
    EXPECT_NE(lines.find("[User Open file On Server]"), std::string::npos) << lines;

    // A log folder that cannot be made: one warning at start, and the server serves.
    testsupport::WriteFile(home / "plain-file", "");
    setenv("TABULO_LOG_DIR", (home / "plain-file/logs").c_str(), 1);
    StartServer();
    // The server already has its own copy of the environment, so the variable can go at once and
    // does not reach later tests in this process.
    unsetenv("TABULO_LOG_DIR");
    EXPECT_EQ(Client({"ls", "Rootlist"}).status, 0);
    server->Signal(SIGTERM);
    end = server->Wait();
    EXPECT_NE(end.err.find("warning: cannot write log files in " + (home / "plain-file/logs/")),
              std::string::npos)
        << end.err;
}

TEST_F(ResourceService, AClientThatReadsSlowlyGetsEveryChunkWhole) {
    // Requests sent ahead by a client with a small receive buffer that
    // reads nothing for a while: each reply stops part-way many times (the
    // socket is full) and must still carry the file's own bytes.
    StartServer();
    const std::string film = Pattern(5 * 20480 + 7, 2);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 2048;
    // Has to be set before connect, because TCP settles its window scaling during the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // More than the server's socket can hold (its send buffer grows to 4 MiB).
    constexpr int kRounds = 40;
    Bytes all;
    // Each round asks for the whole film, five full chunks and the 7-byte rest, which makes 240
    // requests in all.
    for (int round = 0; round < kRounds; ++round) {
        for (uint32_t chunk = 0; chunk < 6; ++chunk) {
            Bytes r = Request(34, PathOffset("Rootlist\\film.avi", chunk * 20480));
            all.insert(all.end(), r.begin(), r.end());
        }
    }
    // The socket is blocking, so the call should take every request in one go. MSG_NOSIGNAL turns
    // a connection closed by the server into a failed check instead of a SIGPIPE that ends the
    // test program.
    ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    timeval wait{5, 0};
    // A server that stops in the middle of a reply then fails the test after five seconds instead
    // of hanging it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    Bytes in;
    // Reads until the buffer holds at least n bytes in total, not n more. It may run on into the
    // next reply, and those bytes stay for the next round. A close, an error or a time-out gives
    // false.
    auto fill = [&](std::size_t n) {
        while (in.size() < n) {
            unsigned char buffer[1500];  // small reads, so the server waits again and again
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
            in.insert(in.end(), buffer, buffer + got);
        }
        return true;
    };
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t chunk = 0; chunk < 6; ++chunk) {
            SCOPED_TRACE("round " + std::to_string(round) + ", chunk " + std::to_string(chunk));
            ASSERT_TRUE(fill(parcelwire::kHeaderLength));
            // The frame's length can be known only from its header, so the header is read first
            // and then the rest up to that length.
            long frame = parcelwire::ReplyFrameLength({in.data(), in.size()});
            ASSERT_GT(frame, 0);
            ASSERT_TRUE(fill(static_cast<std::size_t>(frame)));
            const unsigned char* data = in.data() + parcelwire::kHeaderLength;
            EXPECT_EQ(in[4] | (in[5] << 8), 0) << "result";
            // The lengths are 16-bit values, low byte first. With a path of 40 bytes a full chunk
            // has a data length of 4 + 40 + 20480 = 20524, and taking off 4 and 40 leaves the
            // file's bytes.
            std::size_t pathLength = data[2] | (data[3] << 8);
            std::size_t dataLength = in[6] | (in[7] << 8);
            std::string bytes(reinterpret_cast<const char*>(data) + 4 + pathLength,
                              dataLength - 4 - pathLength);
            // substr stops at the end of the string, so for the sixth chunk, at 102400, it gives
            // just the last 7 bytes.
            EXPECT_EQ(bytes, film.substr(chunk * 20480, 20480));
            in.erase(in.begin(), in.begin() + frame);
        }
    }
    close(fd);
}

TEST_F(ResourceService, EveryAnsweredRequestIsInTheLogEvenWhenTheServerIsKilled) {
    StartServer({"--log-dir", home / "logs"});
    // Counts the download lines in all USER files, reading them afresh on each call, so it sees
    // what has reached the files at that moment.
    auto logged = [&] {
        std::size_t count = 0;
        for (auto& e : fs::recursive_directory_iterator(home / "logs/resource-server_LOG")) {
            if (e.is_regular_file() && e.path().filename().string().rfind("USER", 0) == 0) {
                std::string text = testsupport::ReadFile(e.path().string());
                for (std::size_t at = 0;
                     (at = text.find("[User Downloading]\"", at)) != std::string::npos; ++at) {
                    ++count;
                }
            }
        }
        return count;
    };
    // Several clients at once, one of them sending two requests in one write:
    // whenever a reply has arrived, its request's line is in the file.
    std::vector<std::unique_ptr<Socket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Socket>(port));
        ASSERT_TRUE(clients.back()->connected());
    }
    std::size_t answered = 0;
    for (uint32_t chunk = 0; chunk < 5; ++chunk) {
        Bytes request = Request(34, PathOffset("Rootlist\\film.avi", chunk * 20480));
        Bytes twice = request;
        twice.insert(twice.end(), request.begin(), request.end());
        // All requests go out before any reply is read, so the server has several in hand at once.
        // Each round adds 2 + 1 + 1 = 4 answers, 20 after the fifth.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            ASSERT_TRUE(clients[i]->Send(i == 0 ? twice : request));
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            for (int n = 0; n < (i == 0 ? 2 : 1); ++n) {
                auto reply = clients[i]->Reply();
                ASSERT_TRUE(reply) << "chunk " << chunk;
                EXPECT_EQ(reply->result, 0);
                ++answered;
            }
        }
        // There is no pause before counting: a line written only after its reply was sent could be
        // missing here.
        EXPECT_EQ(logged(), answered) << "chunk " << chunk;
    }
    // SIGKILL cannot be caught, so the server gets no chance to flush. Lines still held in its own
    // memory would be lost, and the count below would fall short.
    server->Signal(SIGKILL);
    server->Wait();
    EXPECT_EQ(logged(), answered);
}

TEST_F(ResourceService, ServerOptionsAreCheckedAgainstTheTable) {
    // The first entry spells out its type because the braced ones alone give the compiler none to
    // deduce. 70000 is beyond the largest port number, 65535.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "70000"},
                                         {"--threads", "0"},
                                         {"--nonsense"},
                                         {"stray"}}) {
        std::vector<std::string> argv = {RESOURCE_SERVER};
        argv.insert(argv.end(), bad.begin(), bad.end());
        e2e::Finished f = e2e::Run(argv);
        EXPECT_EQ(f.status, 2) << bad[0];
        EXPECT_NE(f.err.find("try 'resource-server --help'"), std::string::npos) << f.err;
    }
    e2e::Finished help = e2e::Run({RESOURCE_SERVER, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--log-dir DIR"), std::string::npos) << help.out;
    e2e::Finished version = e2e::Run({RESOURCE_SERVER, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("resource-server ", 0), 0u) << version.out;
}

TEST_F(ResourceService, ServerWithoutSaltRefusesToStart) {
    unsetenv("TABULO_DIGEST_SALT");
    // Uses Run rather than StartServer, since the server is expected to end by itself and never
    // print a port.
    e2e::Finished f = e2e::Run({RESOURCE_SERVER, "--home", home.path(), "--port", "0"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("DigestSalt"), std::string::npos) << f.err;
}

TEST_F(ResourceService, ThumbnailsOfPicturesAndVideosOverTheWire) {
    // The pictures are made in one plain colour so that the expected pixel is known whatever the
    // scaling does. The upper-case extension also checks that the kind of file is recognised
    // regardless of case.
    ASSERT_TRUE(testsupport::Ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=640x480", "-frames:v", "1",
                                     home / "gallery/Maths/board.JPG"}));
    ASSERT_TRUE(testsupport::Ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=320x240:r=25:d=2", "-c:v",
                                     "mpeg4", home / "gallery/clip.avi"}));
    StartServer();
    Socket s(port);
    ASSERT_TRUE(s.connected());
    // A lambda that returns a value cannot use ASSERT_*, so it only records failures and the
    // caller checks the reply it gets.
    auto ask = [&](const std::string& path) {
        Bytes data;
        std::string error;
        EXPECT_TRUE(parcelwire::BuildData(parcelwire::PathRequest{path}, data, error));
        EXPECT_TRUE(s.Send(Request(32, data)));
        return s.Reply();
    };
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
        auto r = ask(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->command, 32);
        EXPECT_EQ(r->result, 0);
        parcelwire::ThumbnailReply thumb;
        ASSERT_TRUE(parcelwire::ReadThumbnailReply(r->data, thumb)) << c.path;
        EXPECT_EQ(thumb.path, c.resolved);
        EXPECT_EQ(thumb.kind, 0);
        // A bitmap of 60 by 50 pixels at 4 bytes each takes 12000 bytes, and its headers take 54,
        // which makes 12054.
        ASSERT_EQ(thumb.picture.size(), 12054u) << c.path;
        testsupport::BitmapFile bmp(thumb.picture.data(), 12054);
        ASSERT_TRUE(bmp.valid());
        EXPECT_EQ(bmp.width(), 60);
        EXPECT_EQ(bmp.height(), 50);
        testsupport::Colour px = bmp.At(30, 25);
        // JPEG and MPEG-4 are lossy, so the centre pixel may stray a little from the pure colour.
        EXPECT_NEAR(px.r, c.colour.r, 24) << c.path;
        EXPECT_NEAR(px.g, c.colour.g, 24) << c.path;
        EXPECT_NEAR(px.b, c.colour.b, 24) << c.path;
    }
    // film.avi holds no video: kind 0 and no picture. An escape: result 1.
    auto none = ask("Rootlist\\film.avi");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->result, 0);
    // The file exists, so the reply still succeeds and names its path, with two bytes and no
    // picture after it. The escaping path below gets no data at all, so not even a resolved path
    // comes back.
    EXPECT_EQ(none->data.size(), 4 + (home / "gallery/film.avi").size() + 2);
    auto escape = ask("Rootlist\\..\\secret.txt");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->result, 1);
    EXPECT_TRUE(escape->data.empty());
}

// Thumbnails are made where they keep no other request waiting: with one
// network thread and two slow thumbnails being made, chunks of a download
// and a listing on a new connection are answered before either picture.
TEST_F(ResourceService, SlowThumbnailsKeepNoOtherClientWaiting) {
    // A large noisy picture takes long to decode.
    ASSERT_TRUE(
        testsupport::Ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=3000x3000,geq=random(1)*255:128:128",
                             "-frames:v", "1", home / "gallery/big.png"}));
    // With a single network thread, a thumbnail made on that thread would hold up the other
    // connections, so the order of the answers shows where the work is done.
    StartServer({"--threads", "1"});
    using Clock = std::chrono::steady_clock;
    Bytes thumbData;
    std::string error;
    ASSERT_TRUE(
        parcelwire::BuildData(parcelwire::PathRequest{"Rootlist\\big.png"}, thumbData, error));
    std::vector<std::unique_ptr<Socket>> askers;
    for (int i = 0; i < 2; ++i) {
        askers.push_back(std::make_unique<Socket>(port));
        ASSERT_TRUE(askers.back()->connected());
        ASSERT_TRUE(askers.back()->Send(Request(32, thumbData)));
    }
    Clock::time_point answered[2];
    int results[2] = {-1, -1};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        // Each picture is awaited on its own thread, so its arrival is timed when it happens and
        // not when the main thread gets round to reading it. Each thread writes only its own array
        // slots, and these are read after the joins, so no lock is needed.
        waiters.emplace_back([&, i] {
            std::optional<parcelwire::Reply> r = askers[static_cast<std::size_t>(i)]->Reply();
            answered[i] = Clock::now();
            results[i] = r ? r->result : -1;
        });
    }
    Socket downloader(port);
    ASSERT_TRUE(downloader.connected());
    for (uint32_t offset = 0; offset < 5 * 20480; offset += 20480) {
        ASSERT_TRUE(downloader.Send(Request(34, PathOffset("Rootlist\\film.avi", offset))));
        std::optional<parcelwire::Reply> r = downloader.Reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, 0);
    }
    Socket lister(port);
    ASSERT_TRUE(lister.connected());
    Bytes listData;
    ASSERT_TRUE(parcelwire::BuildData(parcelwire::PathRequest{"Rootlist"}, listData, error));
    ASSERT_TRUE(lister.Send(Request(25, listData)));
    std::optional<parcelwire::Reply> listing = lister.Reply();
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->result, 0);
    // Taken after the last chunk and the listing have arrived; both pictures must come later than
    // this. The test therefore needs a picture that takes longer to decode than these small
    // requests take to answer.
    Clock::time_point othersDone = Clock::now();
    for (std::thread& t : waiters) {
        t.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_LT(othersDone, answered[i])
            << "a thumbnail was answered "
            << std::chrono::duration<double, std::milli>(othersDone - answered[i]).count()
            << " ms before the others: it ran in their way";
    }
}

TEST_F(ResourceService, ClientSavesThumbnails) {
    ASSERT_TRUE(testsupport::Ffmpeg({"-f", "lavfi", "-i", "color=c=lime:s=800x600", "-frames:v",
                                     "1", home / "gallery/Maths/board.png"}));
    StartServer();
    e2e::Finished saved = Client({"thumb", "Rootlist/Maths/board.png"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    // Without an output name the client adds .bmp to the picture's full name, so board.png becomes
    // board.png.bmp in the working folder.
    std::string bytes = testsupport::ReadFile(home / "work/board.png.bmp");
    ASSERT_EQ(bytes.size(), 12054u);
    testsupport::BitmapFile bmp(reinterpret_cast<const unsigned char*>(bytes.data()), 12054);
    EXPECT_EQ(bmp.width(), 60);
    // PNG is lossless and lime is pure green, so the bound can be much tighter than for the JPEG
    // and the video.
    EXPECT_GE(bmp.At(30, 25).g, 250);

    ASSERT_EQ(Client({"thumb", "Rootlist/Maths/board.png", "small.bmp"}).status, 0);
    EXPECT_TRUE(testsupport::ReadFile(home / "work/small.bmp") == bytes);
    e2e::Finished piped = Client({"thumb", "Rootlist/Maths/board.png", "-"});
    EXPECT_TRUE(piped.out == bytes);

    // The .ppt holds only generated bytes, so there is no picture to be had from it. The client
    // must say so and must not leave an empty output file.
    e2e::Finished none = Client({"thumb", "Rootlist/Maths/fractions.ppt", "none.bmp"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("no picture"), std::string::npos) << none.err;
    EXPECT_FALSE(fs::exists(home / "work/none.bmp"));
}

}  // namespace
