// The client side of the protocol: framing, the data-area layouts of every
// command (at the byte positions the server reads them), the reply readers
// against replies of the real handlers, and the connection's framing over a
// socket.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "parcelwire/Client.h"
#include "parcelwire/Layouts.h"
#include "platform/coding.h"

namespace {

using parcelwire::Bytes;
using platform::DecodeFixed16;
using platform::DecodeFixed32;

// Reads n bytes at a position as text. Nothing checks the range: at + n must not go past the end
// of b.
std::string Text(const Bytes& b, std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// The two length functions read the data length from bytes 6 and 7 and add the fixed parts: 31
// bytes for a request, 15 for a reply. Zero means that more bytes are needed, and -1 that the
// length is out of range.
TEST(Framing, HeaderAnnouncesTheWholeLengthOrIsRefused) {
    Bytes h(12, 0);
    // Seven bytes end in the middle of the length field, so no length can be told yet.
    EXPECT_EQ(parcelwire::RequestFrameLength(std::span(h).first(7)), 0) << "header incomplete";
    platform::EncodeFixed16(h.data() + 6, 100);
    EXPECT_EQ(parcelwire::RequestFrameLength(h), 131);
    EXPECT_EQ(parcelwire::ReplyFrameLength(h), 115);
    // One byte over what a request may carry. The same number is still fine in a reply, whose
    // limit is higher.
    platform::EncodeFixed16(h.data() + 6, 20481);
    EXPECT_EQ(parcelwire::RequestFrameLength(h), -1);
    EXPECT_EQ(parcelwire::ReplyFrameLength(h), 20481 + 15) << "a reply may carry 21504";
    platform::EncodeFixed16(h.data() + 6, 21505);
    EXPECT_EQ(parcelwire::ReplyFrameLength(h), -1);
    // Read as a signed 16-bit number this is -32768. It must be refused rather than added to the
    // fixed part.
    platform::EncodeFixed16(h.data() + 6, 0x8000);
    EXPECT_EQ(parcelwire::RequestFrameLength(h), -1);
}

// Builds one request twice, with the client's encoder and with the exported one, and compares the
// bytes, so that the two cannot drift apart unnoticed.
TEST(Framing, RequestFrameIsWhatTheExportedEncoderWrites) {
    Bytes data = {1, 2, 3, 4, 5};
    Bytes wire;
    ASSERT_TRUE(parcelwire::EncodeRequestFrame(CMD_OPEN, data, "Cookie123456789", 2052, wire));
    auto req = std::make_unique<tagPackageClient>();
    // Fields that are not set below are then zero in the expected frame too.
    std::memset(req.get(), 0, sizeof *req);
    req->mark = 18;
    req->command = CMD_OPEN;
    req->dataLength = 5;
    std::memcpy(req->data, data.data(), 5);
    // The cookie given above has 15 characters, but the frame has room for 12, so the encoder has
    // to cut it there.
    std::memcpy(req->cookie, "Cookie123456", 12);
    req->languageId = 2052;
    Bytes expected(PACKAGE_CLIENT_OVERHEAD + 5);
    int n = 0;
    ASSERT_EQ(EncodeClientPacket(*req, expected.data(), n), 1);
    EXPECT_EQ(wire, expected);
    // The data is one byte too long. On refusal the output must keep its former content, which the
    // next line checks.
    EXPECT_FALSE(parcelwire::EncodeRequestFrame(CMD_OPEN, Bytes(20481), "", 1033, wire));
    EXPECT_EQ(wire, expected) << "untouched";
}

TEST(Framing, ReplyFrameIsCheckedForMarkAndLength) {
    // A 12-byte header, two bytes of data and three closing bytes. The 16-bit fields are mark 18,
    // command 33, result 1 and length 2, followed by two zeros.
    Bytes frame = {18, 0, 33, 0, 1, 0, 2, 0, 0, 0, 0, 0, 'a', 'b', 0, 0, 0};
    parcelwire::Reply r;
    ASSERT_TRUE(parcelwire::DecodeReplyFrame(frame, r));
    EXPECT_EQ(r.command, 33);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.data, (Bytes{'a', 'b'}));
    // A copy of the valid frame, so that its length is the one thing wrong with it. A frame longer
    // than announced is refused as well.
    Bytes longer = frame;
    longer.push_back(0);
    EXPECT_FALSE(parcelwire::DecodeReplyFrame(longer, r));
    frame[0] = 17;
    EXPECT_FALSE(parcelwire::DecodeReplyFrame(frame, r));
}

// Each layout at the byte positions the server reads.
TEST(Layouts, RequestsPutEveryFieldAtItsOffset) {
    std::string error;
    Bytes d;
    std::string digest(32, 'D');
    ASSERT_TRUE(parcelwire::BuildData(
        parcelwire::UploadStartRequest{digest, 50000, 20480, "lesson.ppt"}, d, error));
    // 50 bytes before the name and 10 for "lesson.ppt". This is fatal on failure because the reads
    // below do not check their range.
    ASSERT_EQ(d.size(), 60u);
    EXPECT_EQ(Text(d, 2, 32), digest);
    EXPECT_EQ(DecodeFixed32(d.data() + 34), 50000u);
    EXPECT_EQ(DecodeFixed32(d.data() + 38), 20480u);
    EXPECT_EQ(DecodeFixed16(d.data() + 48), 10);
    EXPECT_EQ(Text(d, 50, 10), "lesson.ppt");

    const unsigned char chunk[3] = {7, 8, 9};
    ASSERT_TRUE(
        parcelwire::BuildData(parcelwire::UploadChunkRequest{"a.txt", 40960, chunk}, d, error));
    // The offset and the chunk length come after the name, so their places move with it: with five
    // characters the name ends at 9, the offset is at 9, the length at 13 and the bytes start at
    // 17.
    EXPECT_EQ(DecodeFixed16(d.data() + 2), 5);
    EXPECT_EQ(Text(d, 4, 5), "a.txt");
    EXPECT_EQ(DecodeFixed32(d.data() + 9), 40960u);
    EXPECT_EQ(DecodeFixed32(d.data() + 13), 3u);
    EXPECT_EQ(d.size(), 20u);

    ASSERT_TRUE(parcelwire::BuildData(
        parcelwire::ModifyPasswordRequest{std::string(32, 'o'), std::string(32, 'n')}, d, error));
    // The digests have fixed places and no lengths. Bytes 34 and 35 lie between them, where the
    // address change below keeps the length of its address.
    EXPECT_EQ(Text(d, 2, 32), std::string(32, 'o'));
    EXPECT_EQ(Text(d, 36, 32), std::string(32, 'n'));
    ASSERT_TRUE(parcelwire::BuildData(parcelwire::ModifyInfoRequest{digest, "x@y.z"}, d, error));
    EXPECT_EQ(DecodeFixed16(d.data() + 34), 5);
    EXPECT_EQ(Text(d, 36, 5), "x@y.z");
    ASSERT_TRUE(
        parcelwire::BuildData(parcelwire::DownloadRequest{"Rootlist\\a.avi", 20480}, d, error));
    // "Rootlist\a.avi" has 14 characters, which puts the offset at 4 + 14 = 18.
    EXPECT_EQ(DecodeFixed16(d.data() + 2), 14);
    EXPECT_EQ(DecodeFixed32(d.data() + 18), 20480u);
    ASSERT_TRUE(parcelwire::BuildData(parcelwire::VerifyRequest{"mei", "7KQ2AB"}, d, error));
    // The name has a length but the code has none; the reader finds it right behind the name.
    EXPECT_EQ(d, (Bytes{3, 0, 'm', 'e', 'i', '7', 'K', 'Q', '2', 'A', 'B'}));
}

TEST(Layouts, EveryRequestReadsBackAsBuilt) {
    std::string error;
    Bytes d;
    // Builds `sent`, parses the bytes into `read` and compares the two with `same`. `read` is
    // passed only for its type. A fatal assertion in here leaves the lambda alone, so the requests
    // after it are still tried.
    auto roundTrip = [&](const auto& sent, auto read, auto same) {
        ASSERT_TRUE(parcelwire::BuildData(sent, d, error)) << error;
        ASSERT_TRUE(parcelwire::ParseData(d, read));
        EXPECT_TRUE(same(sent, read));
        // Every field is needed: one byte short is refused.
        ASSERT_FALSE(parcelwire::ParseData(std::span(d).first(d.size() - 1), read));
    };
    std::string digest(32, 'f');
    roundTrip(parcelwire::LoginRequest{"mei", digest}, parcelwire::LoginRequest{},
              [](auto& a, auto& b) { return a.name == b.name && a.digest == b.digest; });
    // Name and address are exactly at their limits of 20 and 50 bytes, which must still pass.
    roundTrip(parcelwire::RegisterRequest{std::string(20, 'n'), digest, std::string(50, 'e')},
              parcelwire::RegisterRequest{}, [](auto& a, auto& b) {
                  return a.name == b.name && a.digest == b.digest && a.email == b.email;
              });
    roundTrip(parcelwire::VerifyRequest{"mei", "ABCDEF"}, parcelwire::VerifyRequest{},
              [](auto& a, auto& b) { return a.name == b.name && a.code == b.code; });
    roundTrip(parcelwire::PathRequest{"Private\\x"}, parcelwire::PathRequest{},
              [](auto& a, auto& b) { return a.path == b.path; });
    roundTrip(parcelwire::DownloadRequest{"Rootlist", 7}, parcelwire::DownloadRequest{},
              [](auto& a, auto& b) { return a.path == b.path && a.offset == b.offset; });
    // 259 bytes is the longest file name accepted; the next test refuses 260.
    roundTrip(parcelwire::UploadStartRequest{digest, 1, 2, std::string(259, 'n')},
              parcelwire::UploadStartRequest{}, [](auto& a, auto& b) {
                  return a.digest == b.digest && a.fileSize == b.fileSize &&
                         a.resumeOffset == b.resumeOffset && a.fileName == b.fileName;
              });
    const unsigned char bytes[4] = {1, 2, 3, 4};
    roundTrip(parcelwire::UploadChunkRequest{"n", 9, bytes}, parcelwire::UploadChunkRequest{},
              [](auto& a, auto& b) {
                  // With both ends given, std::equal also returns false when the lengths differ.
                  return a.fileName == b.fileName && a.offset == b.offset &&
                         std::equal(a.chunk.begin(), a.chunk.end(), b.chunk.begin(), b.chunk.end());
              });
    roundTrip(parcelwire::ModifyInfoRequest{digest, "a@b.c"}, parcelwire::ModifyInfoRequest{},
              [](auto& a, auto& b) { return a.digest == b.digest && a.email == b.email; });
    roundTrip(
        parcelwire::ModifyPasswordRequest{digest, digest}, parcelwire::ModifyPasswordRequest{},
        [](auto& a, auto& b) { return a.oldDigest == b.oldDigest && a.newDigest == b.newDigest; });
    roundTrip(parcelwire::FindPasswordRequest{"mei", "a@b.c"}, parcelwire::FindPasswordRequest{},
              [](auto& a, auto& b) { return a.name == b.name && a.email == b.email; });
    roundTrip(parcelwire::QuitRequest{"mei"}, parcelwire::QuitRequest{},
              [](auto& a, auto& b) { return a.name == b.name; });
}

// The sender and the receiver check the same limits. When building fails, the message names the
// field or its limit, so that a user can be told what to shorten.
TEST(Layouts, LimitsAreRefusedBeforeSendingAndOnReceipt) {
    std::string error;
    Bytes d;
    std::string digest(32, 'f');
    EXPECT_FALSE(parcelwire::BuildData(
        parcelwire::RegisterRequest{std::string(21, 'n'), digest, "a@b.c"}, d, error));
    EXPECT_EQ(error, "the user name has 21 bytes; the server takes at most 20");
    EXPECT_FALSE(parcelwire::BuildData(parcelwire::FindPasswordRequest{"mei", std::string(51, 'e')},
                                       d, error));
    EXPECT_NE(error.find("at most 50"), std::string::npos) << error;
    EXPECT_FALSE(parcelwire::BuildData(
        parcelwire::UploadStartRequest{digest, 1, 0, std::string(260, 'n')}, d, error));
    EXPECT_NE(error.find("at most 259"), std::string::npos) << error;
    EXPECT_FALSE(parcelwire::BuildData(parcelwire::VerifyRequest{"mei", "ABC"}, d, error));
    EXPECT_NE(error.find("6 characters"), std::string::npos) << error;
    // With a one-byte name, 4 + 1 + 4 + 4 = 13 bytes come before the chunk. ChunkRoom(1) is what
    // is left of the data area: one byte more is refused, and the exact fit fills it to
    // PACKAGE_CLIENT_DATA_MAX.
    Bytes big(parcelwire::ChunkRoom(1) + 1);
    EXPECT_FALSE(parcelwire::BuildData(parcelwire::UploadChunkRequest{"n", 0, big}, d, error));
    big.pop_back();
    EXPECT_TRUE(parcelwire::BuildData(parcelwire::UploadChunkRequest{"n", 0, big}, d, error));
    EXPECT_EQ(d.size(), static_cast<std::size_t>(PACKAGE_CLIENT_DATA_MAX));
    EXPECT_FALSE(parcelwire::BuildData(parcelwire::PathRequest{std::string(20477, 'p')}, d, error));

    // The same limits on receipt, and lengths that are negative or point past the end.
    parcelwire::RegisterRequest reg;
    Bytes longName = {21, 0};
    longName.insert(longName.end(), 21, 'n');
    // The lengths of an empty digest and an empty address. They complete the data, so it does not
    // simply end too early after the long name.
    longName.insert(longName.end(), {0, 0, 0, 0});
    EXPECT_FALSE(parcelwire::ParseData(longName, reg));
    parcelwire::LoginRequest login;
    // As a signed number this length is -1.
    EXPECT_FALSE(parcelwire::ParseData(Bytes{0xFF, 0xFF, 0, 0}, login));
    // Nine bytes are announced for the name and three are left.
    EXPECT_FALSE(parcelwire::ParseData(Bytes{9, 0, 'a', 0, 0}, login));
    parcelwire::UploadChunkRequest chunk;
    EXPECT_FALSE(parcelwire::ParseData(Bytes{0, 0, 1, 0, 'n', 0, 0, 0, 0, 9, 0, 0, 0, 1, 2}, chunk))
        << "a chunk length past the data area";
}

TEST(Layouts, LoginReplyOfTheDocumentedShape) {
    // 3-byte name, 32-character digest, 6-byte address: 59 bytes.
    Bytes d;
    platform::PutFixed16(d, 3);
    platform::PutBytes(d, "mei");
    platform::PutFixed16(d, 32);
    platform::PutBytes(d, std::string(32, 'H'));
    platform::PutFixed16(d, 6);
    platform::PutBytes(d, "m@x.io");
    platform::PutBytes(d, std::string("Ab_9zQ187906", 12));
    // Checks the data built by hand before it is used to judge the reader.
    ASSERT_EQ(d.size(), 59u);
    parcelwire::LoginReply login;
    ASSERT_TRUE(parcelwire::ReadLoginReply(d, login));
    EXPECT_EQ(login.name, "mei");
    EXPECT_EQ(login.digest, std::string(32, 'H'));
    EXPECT_EQ(login.email, "m@x.io");
    EXPECT_EQ(login.cookie, "Ab_9zQ187906");
    // One byte less leaves 11 for the cookie, which needs 12.
    EXPECT_FALSE(parcelwire::ReadLoginReply(std::span(d).first(58), login));
}

// The readers against the replies of the real handlers.
class Readers : public pwtest::ServerTest {
  protected:
    // Takes a request through the whole path without a socket: build the data, frame it, hand the
    // frame to ParsePackage and decode the answer. On a failure it returns a default Reply, and
    // the caller's own checks then report more.
    parcelwire::Reply Ask(int command, const auto& request, const std::string& cookie = "") {
        Bytes data;
        std::string error;
        EXPECT_TRUE(parcelwire::BuildData(request, data, error)) << error;
        Bytes wire;
        EXPECT_TRUE(parcelwire::EncodeRequestFrame(command, data, cookie, 1033, wire));
        // Stays null if the handler gives no answer, which is why the decoding below is guarded.
        unsigned char* out = nullptr;
        long length = 0;
        ParsePackage(static_cast<unsigned>(serverSide), wire.data(), static_cast<int>(wire.size()),
                     &out, &length, 0);
        parcelwire::Reply r;
        EXPECT_NE(out, nullptr);
        if (out != nullptr) {
            EXPECT_EQ(parcelwire::ReplyFrameLength({out, static_cast<std::size_t>(length)}),
                      length);
            EXPECT_TRUE(parcelwire::DecodeReplyFrame({out, static_cast<std::size_t>(length)}, r));
            // ParsePackage leaves the reply to its caller as a new[] array. It is freed here,
            // after the decoding.
            delete[] out;
        }
        return r;
    }
};

TEST_F(Readers, ListingDownloadStartAndChunk) {
    std::filesystem::create_directories(gallery + "/Maths");
    std::string content(30000, 'c');
    // Marks the first byte of the second chunk, so a read at a wrong offset shows up as 'c'.
    content[20480] = 'X';
    testsupport::WriteFile(gallery + "/film.avi", content);

    parcelwire::Reply r = Ask(CMD_OPEN, parcelwire::PathRequest{"Rootlist"});
    ASSERT_EQ(r.result, 0);
    parcelwire::ListingReply listing;
    ASSERT_TRUE(parcelwire::ReadListingReply(r.data, listing));
    EXPECT_EQ(listing.path, "Rootlist");
    // Collected by name, so the test does not depend on the order of the listing. A missing name
    // makes at() throw, which fails the test.
    std::map<std::string, bool> seen;
    for (const auto& e : listing.entries) {
        seen[e.name] = e.IsFolder();
    }
    EXPECT_TRUE(seen.at("Maths"));
    EXPECT_FALSE(seen.at("film.avi"));

    r = Ask(CMD_DOWNLOAD_START, parcelwire::DownloadRequest{"Rootlist\\film.avi", 0});
    ASSERT_EQ(r.result, 0);
    parcelwire::DownloadStartReply start;
    ASSERT_TRUE(parcelwire::ReadDownloadStartReply(r.data, start));
    EXPECT_EQ(start.fileSize, 30000u);
    // 30000 bytes are one chunk of 20480 and one of 9520.
    EXPECT_EQ(start.chunkCount, 2u);
    // The reply names the file's path on the server's disk, not the "Rootlist" path that was asked
    // for.
    EXPECT_EQ(start.path, gallery + "/film.avi");

    r = Ask(CMD_DOWNLOAD_CHUNK, parcelwire::DownloadRequest{"Rootlist\\film.avi", 20480});
    ASSERT_EQ(r.result, 0);
    parcelwire::ChunkReply chunk;
    ASSERT_TRUE(parcelwire::ReadChunkReply(r.data, chunk));
    ASSERT_EQ(chunk.bytes.size(), 30000u - 20480u);
    EXPECT_EQ(chunk.bytes[0], 'X');

    // Sent without a cookie. The listing and downloads above needed none, but an upload does.
    r = Ask(CMD_UPLOAD_START, parcelwire::UploadStartRequest{std::string(32, '0'), 10, 0, "a.txt"});
    EXPECT_EQ(parcelwire::ReadUploadStartReply(r), parcelwire::UploadStartOutcome::Refused);
    EXPECT_EQ(r.result, RESULT_NO_SESSION);
}

// A one-connection server of canned bytes, for the connection's framing.
class CannedServer {
  public:
    // Binds a free loopback port and listens before the thread starts, so a client can connect as
    // soon as the constructor returns. The thread takes one connection, reads one whole request,
    // sends the answer and waits for the client to close.
    explicit CannedServer(Bytes answer, bool trickle = false) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        listen(listener_, 1);
        // The port was left at 0 for the system to choose; getsockname tells which one it took.
        socklen_t size = sizeof at;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(at.sin_port);
        thread_ = std::thread([this, answer, trickle] {
            int fd = accept(listener_, nullptr, nullptr);
            Bytes request(PACKAGE_CLIENT_DATA_MAX + PACKAGE_CLIENT_OVERHEAD);
            long length = 0;
            // Reads the 12-byte header first, since it holds the length, and then the rest of the
            // frame. The answer is sent only if the whole request arrived.
            if (recv(fd, request.data(), 12, MSG_WAITALL) == 12 &&
                (length = parcelwire::RequestFrameLength(request)) > 0 &&
                recv(fd, request.data() + 12, static_cast<std::size_t>(length) - 12, MSG_WAITALL) ==
                    length - 12) {
                // The step is one byte when trickling, otherwise the whole answer. With an empty
                // answer the loop does not run, and the server stays silent.
                for (std::size_t i = 0; i < answer.size(); i += trickle ? 1 : answer.size()) {
                    send(fd, answer.data() + i, trickle ? 1 : answer.size(), MSG_NOSIGNAL);
                }
            }
            // Held open until the client closes its end.
            char c;
            // Closing earlier would end the client's wait with a closed connection, while the cut
            // and silent cases are meant to run into the timeout.
            while (recv(fd, &c, 1, 0) > 0) {
            }
            close(fd);
        });
    }
    ~CannedServer() {
        // The join returns only after a client has connected and closed. A test that opens no
        // connection, or keeps it open past this point, hangs here.
        thread_.join();
        close(listener_);
    }
    uint16_t port = 0;

  private:
    int listener_;
    std::thread thread_;
};

// A well-formed reply frame: six 16-bit fields, the data and three closing bytes, 15 bytes more
// than the data. The length field is at bytes 6 and 7, which the error cases below alter.
Bytes CannedReply(int command, int result, const std::string& data) {
    Bytes b;
    for (int v : {18, command, result, static_cast<int>(data.size()), 0, 0}) {
        platform::PutFixed16(b, static_cast<uint16_t>(v));
    }
    platform::PutBytes(b, data);
    b.insert(b.end(), 3, 0);
    return b;
}

TEST(Connection, ReadsAReplyThatArrivesByteByByte) {
    // 15 + 3 = 18 bytes, sent one at a time, so the connection has to collect the header and the
    // rest over many reads.
    CannedServer server(CannedReply(25, 7, "abc"), true);
    parcelwire::Connection c;
    std::string error;
    ASSERT_TRUE(c.Open("127.0.0.1", server.port, error)) << error;
    parcelwire::Reply r;
    // Call succeeds although the result is 7: it reports whether a valid reply came, and the
    // caller judges the result.
    ASSERT_TRUE(c.Call(CMD_OPEN, parcelwire::PathRequest{"Private"}, r, error)) << error;
    EXPECT_EQ(r.command, 25);
    EXPECT_EQ(r.result, 7);
    EXPECT_EQ(r.data, (Bytes{'a', 'b', 'c'}));
    c.Close();
}

TEST(Connection, BrokenSilentAndClosingServersAreErrorsNamingTheCause) {
    struct Case {
        Bytes answer;
        const char* error;
    };
    Bytes negative = CannedReply(25, 0, "");
    // The high byte of the data length, which makes it negative.
    negative[7] = 0x80;
    Bytes wrongMark = CannedReply(25, 0, "xy");
    wrongMark[0] = 17;
    Bytes cut = CannedReply(25, 0, "xyz");
    // The header still announces the full length, so the client waits for a last byte that does
    // not come.
    cut.resize(cut.size() - 1);
    for (const Case& k : {Case{negative, "broken reply"}, Case{wrongMark, "broken reply"},
                          Case{cut, "timed out"}, Case{{}, "timed out"}}) {
        CannedServer server(k.answer);
        parcelwire::Connection c;
        // 300 ms keeps the two cases that must time out short.
        c.SetTimeout(300);
        std::string error;
        ASSERT_TRUE(c.Open("127.0.0.1", server.port, error)) << error;
        parcelwire::Reply r;
        EXPECT_FALSE(c.Call(CMD_OPEN, parcelwire::PathRequest{"Private"}, r, error));
        EXPECT_NE(error.find(k.error), std::string::npos) << error;
        c.Close();
    }
    parcelwire::Connection refused;
    std::string error;
    uint16_t port;
    {
        // Gives a port that was in use a moment ago and has no listener once the block ends.
        // `poke` is declared after `gone` and so destroyed first; its connection closes, and the
        // server's thread can be joined.
        CannedServer gone(Bytes{});
        port = gone.port;
        parcelwire::Connection poke;
        ASSERT_TRUE(poke.Open("127.0.0.1", port, error));
        // The zeros announce a frame of 31 bytes, of which 12 are sent. The server sees the
        // connection end before the request is whole and sends nothing.
        poke.SendBytes(Bytes(12, 0), error);
    }
    EXPECT_FALSE(refused.Open("127.0.0.1", port, error));
    EXPECT_NE(error.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << error;
    // A field over its limit is refused before anything is sent.
    parcelwire::Reply r;
    // The connection was not opened, yet the error is about the name: the limits are checked
    // before the socket is used.
    EXPECT_FALSE(refused.Call(CMD_QUIT, parcelwire::QuitRequest{std::string(21, 'q')}, r, error));
    EXPECT_NE(error.find("at most 20"), std::string::npos) << error;
}

// The same result number means different things for different commands, so the text depends on
// both. A number without a text of its own is named as it is.
TEST(DescribeResult, SaysWhatFailedForTheCommandAtHand) {
    EXPECT_EQ(parcelwire::DescribeResult(CMD_DELETE, 1), "no such file in your folder");
    EXPECT_EQ(parcelwire::DescribeResult(CMD_OPEN, 1), "no such folder");
    EXPECT_NE(parcelwire::DescribeResult(CMD_LOGIN, 6).find("not confirmed"), std::string::npos);
    EXPECT_EQ(parcelwire::DescribeResult(CMD_OPEN, 77), "the server answered with result 77");
}

}  // namespace
