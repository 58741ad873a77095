/*
 * Checks the plain MD5 routines against known digests and pins down the context that MD5Final
 * leaves behind. Most digests go through one helper, which runs init, update per piece and final
 * on a fresh context and returns hexadecimal text. The tests of the leftover context and of the
 * bare compression call the routines directly, because they need the state itself.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest/Digest.h"

namespace {

// Lowercase, to match the expected strings here; the salted digest texts are uppercase.
std::string Hex(const unsigned char* d, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}

// `piece` must not be zero, or the loop would not advance. An empty text makes no MD5Update call
// at all.
std::string Md5Hex(const std::string& text, size_t piece) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t off = 0; off < text.size(); off += piece) {
        MD5Update(&ctx, p + off, static_cast<unsigned>(std::min(piece, text.size() - off)));
    }
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return Hex(digest, 16);
}

// The test suite of RFC 1321, appendix A.5, each fed whole and in awkward pieces.
TEST(Md5, Rfc1321Suite) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // 1000 feeds each input whole, while 1 and 7 fill the buffer gradually. With the 80-byte
        // input, 63 leaves the buffer one byte short, so the next 17 bytes complete it and leave
        // 16; 64 compresses a full block at once.
        for (size_t piece : {size_t{1000}, size_t{1}, size_t{7}, size_t{63}, size_t{64}}) {
            EXPECT_EQ(Md5Hex(c.input, piece), c.digest)
                << '"' << c.input << "\" in pieces of " << piece;
        }
    }
}

// A million bytes are exactly 15625 blocks, so the buffer is empty at the end and the padding
// takes a block of its own.
TEST(Md5, MillionAs) {
    EXPECT_EQ(Md5Hex(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FinalClearsOnlyTheFirstStateWord) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ctx.state[0], 0u);
    // The other chaining values are the digest's words 2 to 4, little-endian.
    uint32_t words[4];
    // Copied in host byte order, so the comparisons with the state hold on a little-endian
    // machine.
    std::memcpy(words, digest, 16);
    EXPECT_EQ(ctx.state[1], words[1]);
    EXPECT_EQ(ctx.state[2], words[2]);
    EXPECT_EQ(ctx.state[3], words[3]);
    EXPECT_EQ(ctx.count[0], 24u);
    EXPECT_EQ(ctx.count[1], 0u);
    // The padding byte stays at index 3, just where a following MD5Update would write.
    EXPECT_EQ(std::memcmp(ctx.buffer, "abc\x80", 4), 0);
}

TEST(Md5, TransformIsOneCompression) {
    // The padded one-block message "abc", compressed from the initial values,
    // is the digest of "abc".
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    // The message length in bits, 3 * 8, as the low byte of the little-endian length field; the
    // initializer has zeroed the rest.
    block[56] = 24;
    unsigned int state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    MD5Transform(state, block);
    EXPECT_EQ(Hex(reinterpret_cast<unsigned char*>(state), 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, EncryptCharIsTheFirstDigestByte) {
    EXPECT_EQ(MD5EncryptChar('a'), 0x0C);
    EXPECT_EQ(MD5EncryptChar(0x00), 0x93);  // md5("\0") = 93b885ad...
}

}  // namespace
