// The wire format: requests and replies to bytes and back.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Codec.h"
#include "parcelwire/Parcelwire.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every short in the hand-built packets goes through here, low byte first. A negative value is
// masked to its two's complement bytes, so -5 becomes FB FF, which lets the tests send numbers
// that the decoders must read as signed.
void Put16(Bytes& b, int v) {
    b.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

// A request's wire bytes built by hand: header, n data bytes, then the tail
// (trailer, cookie, languageId, flag), cut to `keep` bytes when given.
Bytes RawRequest(int n, const std::array<int, 6>& header, std::size_t keep = SIZE_MAX) {
    // With no data the parts add up to 31 bytes: header at 0 to 11, trailer at 12, cookie at 14,
    // languageId at 26 and flag at 30. The header's dataLength is independent of n, so a request
    // can declare data it does not carry.
    Bytes b;
    for (int v : header) {
        Put16(b, v);
    }
    for (int i = 0; i < n; ++i) {
        // The pattern gives each position a known value that wraps at 256: byte 9 is 63, and byte
        // 37 is 259, stored as 3.
        b.push_back(static_cast<unsigned char>(i * 7));
    }
    Put16(b, 5);                                  // trailer
    for (char c : std::string("abcdefghijkl")) {  // cookie
        b.push_back(static_cast<unsigned char>(c));
    }
    b.insert(b.end(), {0x04, 0x08, 0, 0});  // languageId 2052
    b.push_back(9);                         // flag
    // The cut can only shorten the request, and the default of SIZE_MAX leaves it whole.
    if (keep < b.size()) {
        b.resize(keep);
    }
    return b;
}

// The zero fill gives fields the decoder leaves alone a known value. The languageId of 1033
// differs from the 2052 on the wire, so a test that finds 2052 knows the decoder stored it.
std::unique_ptr<tagPackageClient> Fresh() {
    auto r = std::make_unique<tagPackageClient>();
    std::memset(r.get(), 0, sizeof *r);
    r->languageId = 1033;
    return r;
}

TEST(RequestDecoder, AcceptsAndRejectsByLengthAndSign) {
    struct Case {
        const char* what;
        Bytes bytes;
        int accepted;
    };
    // The limits are tested from both sides: 31 bytes pass and 30 fail, a dataLength of 20480
    // passes and 20481 fails. The 20481 case carries all its data, so the declared length alone is
    // what gets it refused.
    const Case cases[] = {
        {"31 bytes, no data", RawRequest(0, {18, 33, 0, 0, 0, 0}), 1},
        {"30 bytes", RawRequest(0, {18, 33, 0, 0, 0, 0}, 30), 0},
        {"negative reserved1", RawRequest(0, {18, 33, 0, 0, -1, 0}), 0},
        {"negative mark", RawRequest(0, {-18, 33, 0, 0, 0, 0}), 0},
        {"negative result", RawRequest(0, {18, 33, -5, 0, 0, 0}), 0},
        {"dataLength 20481", RawRequest(20481, {18, 33, 0, 20481, 0, 0}), 0},
        {"dataLength 20480, all there", RawRequest(20480, {18, 33, 0, 20480, 0, 0}), 1},
        {"dataLength 100, data missing", RawRequest(0, {18, 33, 0, 100, 0, 0}), 1},
    };
    for (const Case& c : cases) {
        auto r = Fresh();
        EXPECT_EQ(parcelwire::DecodeRequest(c.bytes.data(), static_cast<int>(c.bytes.size()), *r),
                  c.accepted)
            << c.what;
    }
    Bytes negativeTrailer = RawRequest(0, {18, 33, 0, 0, 0, 0});
    // Offset 13 is the trailer's high byte. Setting its top bit turns 5 into 0x8005, which is
    // -32763 as a signed short.
    negativeTrailer[13] = 0x80;
    auto r = Fresh();
    EXPECT_EQ(parcelwire::DecodeRequest(negativeTrailer.data(), 31, *r), 0);
}

TEST(RequestDecoder, DataMissingLeavesAreaEmptyAndReadsTailFromOffset12) {
    // The header promises 100 bytes but the request ends after 31, so the decoder keeps the
    // declared dataLength and takes the tail straight after the header.
    Bytes b = RawRequest(0, {18, 33, 0, 100, 0, 0});
    auto r = Fresh();
    ASSERT_EQ(parcelwire::DecodeRequest(b.data(), static_cast<int>(b.size()), *r), 1);
    EXPECT_EQ(r->dataLength, 100);
    EXPECT_EQ(r->data[1], 0);
    EXPECT_EQ(r->trailer, 5);
    EXPECT_STREQ(r->cookie, "abcdefghijkl");
    EXPECT_EQ(r->languageId, 2052u);
    EXPECT_EQ(r->flag, 9);
}

TEST(RequestDecoder, MissingLastByteKeepsFlagZeroAndLanguageSent) {
    Bytes b = RawRequest(10, {18, 34, 0, 10, 0, 0});
    // Ten data bytes make a request of 41 bytes, and dropping the flag leaves 40. That still
    // exceeds the 31-byte minimum, unlike the 30-byte request above, so it is accepted.
    b.pop_back();
    auto r = Fresh();
    ASSERT_EQ(parcelwire::DecodeRequest(b.data(), static_cast<int>(b.size()), *r), 1);
    EXPECT_EQ(r->data[9], 63);
    EXPECT_EQ(r->languageId, 2052u);
    EXPECT_EQ(r->flag, 0);
}

TEST(EncodeClientPacket, RoundTripsThroughTheDecoder) {
    auto req = Fresh();
    req->mark = 18;
    req->command = 34;
    req->dataLength = 3;
    req->data[0] = 1;
    req->data[1] = 2;
    req->data[2] = 3;
    std::memcpy(req->cookie, "XyZ123187906", 12);
    req->languageId = 2052;
    req->flag = 1;
    unsigned char out[PACKAGE_CLIENT_DATA_MAX + PACKAGE_CLIENT_OVERHEAD];
    // The starting value is no valid length, so the 34 checked below must come from the encoder:
    // 31 fixed bytes plus 3 of data.
    int n = -1;
    ASSERT_EQ(EncodeClientPacket(*req, out, n), 1);
    ASSERT_EQ(n, 34);
    // Offsets 2 and 6 hold the low bytes of command and dataLength, the second and fourth shorts
    // of the header.
    EXPECT_EQ(out[2], 34);
    EXPECT_EQ(out[6], 3);
    auto back = Fresh();
    ASSERT_EQ(parcelwire::DecodeRequest(out, n, *back), 1);
    EXPECT_EQ(back->command, 34);
    EXPECT_EQ(std::memcmp(back->data, req->data, 3), 0);
    EXPECT_STREQ(back->cookie, "XyZ123187906");
    EXPECT_EQ(back->languageId, 2052u);
    EXPECT_EQ(back->flag, 1);

    req->dataLength = 0;
    ASSERT_EQ(EncodeClientPacket(*req, out, n), 1);
    EXPECT_EQ(n, 31);

    for (int bad : {-1, 20481}) {
        // Both values fit in int16_t, so the encoder sees them unchanged: one below zero, one just
        // past the limit.
        req->dataLength = static_cast<int16_t>(bad);
        // 77 is a marker: a refused packet must leave the caller's length as it was.
        n = 77;
        EXPECT_EQ(EncodeClientPacket(*req, out, n), 0);
        EXPECT_EQ(n, 77);
    }
}

TEST(ReplyCodec, EncodesAndDecodesWithLengthsOfDataPlus15) {
    auto reply = std::make_unique<tagPackageServer>();
    parcelwire::InitReply(*reply, 33);
    long n = 0;
    // The encoder returns a new array that the caller owns, hence the array form of unique_ptr. A
    // reply fresh from InitReply has no data, so its length is the bare 15 bytes.
    std::unique_ptr<unsigned char[]> empty(parcelwire::EncodeReply(*reply, n));
    EXPECT_EQ(n, 15);

    reply->result = 1;
    reply->dataLength = PACKAGE_SERVER_DATA_MAX;
    // Marking the last byte of a full data area shows that encoding and decoding both reach its
    // end.
    reply->data[PACKAGE_SERVER_DATA_MAX - 1] = 0xAB;
    reply->flag = 0;
    std::unique_ptr<unsigned char[]> full(parcelwire::EncodeReply(*reply, n));
    ASSERT_EQ(n, PACKAGE_SERVER_DATA_MAX + 15);
    auto decoded = std::make_unique<tagPackageServer>();
    std::memset(decoded.get(), 0, sizeof *decoded);
    ASSERT_EQ(DecodeClientPacket(full.get(), static_cast<int>(n), *decoded), 1);
    EXPECT_EQ(decoded->mark, 18);
    EXPECT_EQ(decoded->command, 33);
    EXPECT_EQ(decoded->result, 1);
    EXPECT_EQ(decoded->dataLength, PACKAGE_SERVER_DATA_MAX);
    EXPECT_EQ(decoded->data[PACKAGE_SERVER_DATA_MAX - 1], 0xAB);

    // A truncated reply leaves the absent fields as they were.
    std::memset(decoded.get(), 0x11, sizeof *decoded);
    // Twenty bytes cannot hold the declared data. The command is still read, but none of the data
    // is copied, so data[0] keeps its 0x11 fill; a caller must set the struct to known values
    // before decoding.
    ASSERT_EQ(DecodeClientPacket(full.get(), 20, *decoded), 1);
    EXPECT_EQ(decoded->command, 33);
    EXPECT_EQ(decoded->data[0], 0x11);
}

TEST(DownloadBodies, DecodeStartAndChunk) {
    // The body runs: a short, the name length, the name, a 4-byte file size, another short and a
    // 4-byte chunk count. With a 3-byte name that makes 17 bytes, and every field after the name
    // shifts with its length.
    Bytes start;
    Put16(start, 0);
    Put16(start, 3);
    start.insert(start.end(), {'a', '.', 'b'});
    start.insert(start.end(), {0x50, 0xC3, 0, 0});  // 50000
    Put16(start, 0);
    start.insert(start.end(), {3, 0, 0, 0});
    tagDownLoadResult body{};
    ASSERT_EQ(DecodeDownLoadPacket(start.data(), static_cast<int>(start.size()), body), 1);
    EXPECT_EQ(body.nameLength, 3);
    EXPECT_EQ(std::memcmp(body.name, "a.b", 3), 0);
    EXPECT_EQ(body.fileSize, 50000u);
    EXPECT_EQ(body.chunkCount, 3u);

    // A name length of 300 is not copied; the numbers are read from where
    // the name would have begun.
    Bytes odd;
    Put16(odd, 0);
    Put16(odd, 300);
    odd.insert(odd.end(), {0x10, 0, 0, 0});
    Put16(odd, 7);
    odd.insert(odd.end(), {2, 0, 0, 0});
    tagDownLoadResult oddBody{};
    // This marker would be overwritten by 0x10, the byte at offset 4, if the decoder copied the
    // name after all.
    oddBody.name[0] = 'Q';
    ASSERT_EQ(DecodeDownLoadPacket(odd.data(), static_cast<int>(odd.size()), oddBody), 1);
    EXPECT_EQ(oddBody.name[0], 'Q');
    EXPECT_EQ(oddBody.fileSize, 16u);
    EXPECT_EQ(oddBody.reserved2, 7);
    EXPECT_EQ(oddBody.chunkCount, 2u);

    Bytes chunk;
    Put16(chunk, 0);
    Put16(chunk, 2);
    // A chunk has no length field for its data: after the 4 leading bytes and the 2-byte name, the
    // bytes from offset 6 to the end of the packet are the data.
    chunk.insert(chunk.end(), {'x', 'y', 1, 2, 3});
    unsigned char name[260] = {};
    unsigned char data[20480] = {};
    // The struct holds pointers, not arrays, so the caller must supply both buffers and keep them
    // alive; the decoder writes through them.
    tagDownFileResult fileBody{0, 0, name, 0, data};
    ASSERT_EQ(DecodeDownFilePacket(chunk.data(), static_cast<int>(chunk.size()), fileBody), 1);
    EXPECT_EQ(fileBody.nameLength, 2);
    EXPECT_EQ(std::memcmp(name, "xy", 2), 0);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[2], 3);
}

TEST(ValueFunctions, WriteLittleEndianAndCopyBytes) {
    char out[4] = {};
    ASSERT_EQ(GetShortValue(0x1234, out), 1);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x34);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x12);
    // All four bytes are compared, so the 34 12 left by the short above must be overwritten too.
    ASSERT_EQ(GetIntValue(1, out), 1);
    EXPECT_EQ(std::memcmp(out, "\x01\x00\x00\x00", 4), 0);
    char src[] = "ab";
    // A zero length and a null source are both refused with 0 rather than treated as an empty
    // copy.
    EXPECT_EQ(GetByteValue(src, 0, out), 0);
    EXPECT_EQ(GetByteValue(nullptr, 2, out), 0);
    EXPECT_EQ(GetByteValue(src, 2, out), 1);
    EXPECT_EQ(std::memcmp(out, "ab", 2), 0);
}

TEST(GetHostByName, ResolvesLoopbackAndLeavesUnknownNamesUntouched) {
    std::wstring address = L"unchanged";
    // The .invalid top-level domain is reserved and never resolves, so the lookup must fail and
    // leave the marker in address.
    char unknown[] = "no-such-host.invalid";
    EXPECT_EQ(GetHostByName(unknown, address), 0);
    EXPECT_EQ(address, L"unchanged");
    char local[] = "127.0.0.1";
    EXPECT_EQ(GetHostByName(local, address), 1);
    EXPECT_EQ(address, L"127.0.0.1");
}

}  // namespace
