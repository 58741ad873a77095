/*
 * Checks the salted digest texts against fixed vectors, then uses the in-memory form as the
 * reference for the file forms. The helpers return text, so vectors, plain digests and file
 * results can be compared directly. The failure test covers the other half of the contract: the
 * error code, and an output buffer that keeps its contents.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "digest/Digest.h"
#include "testsupport/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Fifteen characters, so that the literal's terminator is the sixteenth byte the digest reads; a
// shorter salt would be read past its end.
const unsigned char* kSalt = reinterpret_cast<const unsigned char*>("Tq7#kP2$vW9!mZ4");

// `out` starts uninitialized and the scan stops at 33 bytes, so a missing terminator shows up as a
// wrong text instead of a read past the array.
std::string Salted(const std::string& data, const unsigned char* salt = kSalt) {
    char out[33];
    EXPECT_EQ(MD5EncryptStr(reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<unsigned>(data.size()), salt, out),
              1);
    return std::string(out, strnlen(out, sizeof out));
}

// Uppercase like the salted texts; otherwise the inequality checks could pass on letter case
// alone.
std::string PlainMd5Upper(const std::string& data) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()),
              static_cast<unsigned>(data.size()));
    unsigned char d[16];
    MD5Final(d, &ctx);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // Size 3 leaves room for two digits and a terminator, which the next pass overwrites; the
        // last one lands in hex[32].
        snprintf(hex + 2 * i, 3, "%02X", d[i]);
    }
    return hex;
}

// Vectors from digest/tests/salted_vectors.py, a separate model of the digest
// context. The lengths put the salt inside the last block, across a block
// boundary, and after a finishing step that needed two blocks.
TEST(SaltedDigest, MatchesIndependentVectors) {
    // Bytes 0 to 99, starting with a zero byte, so the result depends on the length passed and not
    // on a terminator.
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred += static_cast<char>(i);
    }
    // At 48 bytes the 16 salt bytes end exactly on the block boundary. 55 is the longest data
    // whose first finish takes one block, and 56 the shortest that takes two. At 63 the first salt
    // byte completes a block and 15 carry over; at 64 the salt starts at the front of the buffer.
    struct Case {
        std::string data;
        const char* want;
    } cases[] = {
        {"", "4DA2522559F42C12D2B7BEE4178F71EE"},
        {"abc", "FCDB7AF9A9FFBF18E12597111EDFEDB3"},
        {"password123", "24AAF960C7CB5FAE6B4DBD84E2F163A9"},
        {std::string(48, 'a'), "C66809A5A05634D4997AA109366BBAA9"},
        {std::string(55, 'b'), "B4AC365A799BB82880B644B1B299A339"},
        {std::string(56, 'c'), "C204B652A6543C70A55F6D8E6B243B2E"},
        {std::string(63, 'd'), "0F17234A8AEEF6FEFB33A5BA5E080DC6"},
        {std::string(64, 'e'), "63AFB085F8C14CFA6D4E28CB05C8F605"},
        {hundred, "F61D7526F9D9A3B203F0CEA46E5EC763"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Salted(c.data), c.want) << "length " << c.data.size();
    }
    EXPECT_EQ(Salted("abc", reinterpret_cast<const unsigned char*>("ABCDEFGHIJKLMNO")),
              "49AE7B24405FEDC72B544F447CEE6D33");
}

TEST(SaltedDigest, IsNeitherOfTheNaiveConstructions) {
    // The explicit length keeps the terminator, which belongs to the salt.
    std::string salt16(reinterpret_cast<const char*>(kSalt), 16);
    std::string salted = Salted("abc");
    // Neither a single digest of data and salt, nor a digest of the first digest's text and the
    // salt, matches: the real second pass continues from the finished context, with one state word
    // cleared and the old bit count.
    EXPECT_NE(salted, PlainMd5Upper("abc" + salt16));
    EXPECT_NE(salted, PlainMd5Upper(PlainMd5Upper("abc") + salt16));
    for (char c : salted) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << salted;
    }
}

TEST(SaltedDigest, FileFormsDigestTheWholeContent) {
    TempDir dir;
    std::string content(300000, 'x');
    // A zero byte inside the content shows that the file is digested by size and not as a string.
    content[12345] = '\0';
    WriteFile(dir / "lesson.bin", content);
    WriteFile(dir / "one", "Z");
    WriteFile(dir / "Unterricht \xC3\xA4.txt", "abc");

    char out[33] = {};
    EXPECT_EQ(MD5EncryptFile((dir / "lesson.bin").c_str(), kSalt, out), 1);
    EXPECT_EQ(std::string(out), Salted(content));
    EXPECT_EQ(MD5EncryptFile((dir / "one").c_str(), kSalt, out), 1);
    EXPECT_EQ(std::string(out), Salted("Z"));

    // The directory path is widened byte by byte, which is right only while it is ASCII. U+00E4
    // must come out as the bytes C3 A4, the name the file was created under.
    std::wstring wide =
        std::wstring(dir.path().begin(), dir.path().end()) + L"Unterricht \u00E4.txt";
    EXPECT_EQ(_wMD5EncryptFile(wide.c_str(), kSalt, out), 1);
    EXPECT_EQ(std::string(out), "FCDB7AF9A9FFBF18E12597111EDFEDB3");
}

TEST(SaltedDigest, FileFailuresGive768AndLeaveTheOutputAlone) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "locked", "secret");
    // Without permission bits, open itself fails; the empty and the huge file are opened and then
    // turned away by their size.
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    // 2 GiB as a sparse file: refused before a byte is read.
    {
        int fd = creat((dir / "huge").c_str(), 0644);
        ASSERT_GE(fd, 0);
        // Exactly the limit, the smallest size that is refused for being too large.
        ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
        close(fd);
    }
    bool root = geteuid() == 0;
    for (const char* name : {"empty", "missing", "locked", "huge", ""}) {
        if (root && std::string(name) == "locked") {
            continue;  // root reads it anyway
        }
        char out[33];
        // '#' is neither a hexadecimal digit nor zero, so a digest or a cleared buffer would show
        // in the first byte.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(MD5EncryptFile((dir / name).c_str(), kSalt, out), MD5_FILE_FAILED) << name;
        EXPECT_EQ(out[0], '#') << name;
    }
    char out[33];
    EXPECT_EQ(MD5EncryptFile(nullptr, kSalt, out), MD5_FILE_FAILED);
    EXPECT_EQ(_wMD5EncryptFile(nullptr, kSalt, out), MD5_FILE_FAILED);
    EXPECT_EQ(_wMD5EncryptFile(L"/no/such/file", kSalt, out), MD5_FILE_FAILED);
}

}  // namespace
