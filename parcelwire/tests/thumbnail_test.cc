// The thumbnail request (command 32) through ParsePackage.
#include <filesystem>

#include "fixture.h"

namespace {

using pwtest::Bytes;
using pwtest::PathData;

uint16_t U16(const std::string& d, std::size_t at) {
    // The casts to unsigned char matter where char is signed: 0x90 would widen to a negative
    // number and spill into the upper byte. Bytes 2C 01 read as 300.
    return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) |
                                 (static_cast<unsigned char>(d[at + 1]) << 8));
}
uint32_t U32(const std::string& d, std::size_t at) {
    // Two words, the low one first: 16 2F 00 00 gives 0x2F16, which is 12054.
    return U16(d, at) | (static_cast<uint32_t>(U16(d, at + 2)) << 16);
}

// A 24-bit bitmap file of one colour.
std::string SolidBmp(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    // Bitmap rows are padded to a multiple of four bytes: 50 pixels need 150 bytes and get a row
    // of 152, while 120 pixels take exactly 360.
    std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    std::string s(54 + row * static_cast<std::size_t>(height), '\0');
    auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            s[at + i] = static_cast<char>(v >> (8 * i));
        }
    };
    s[0] = 'B';
    s[1] = 'M';
    put32(2, static_cast<uint32_t>(s.size()));
    // The pixels start at 54, after a 14-byte file header and a 40-byte info header. Fields left
    // at zero, such as the compression, are valid for an uncompressed bitmap.
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    s[26] = 1;
    s[28] = 24;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::size_t at =
                54 + row * static_cast<std::size_t>(y) + 3 * static_cast<std::size_t>(x);
            s[at] = static_cast<char>(b);
            s[at + 1] = static_cast<char>(g);
            s[at + 2] = static_cast<char>(r);
        }
    }
    return s;
}

class Thumbnails : public pwtest::ServerTest {
  protected:
    void TearDown() override {
        // The environment belongs to the process, so a depth set by one test would otherwise reach
        // the next.
        unsetenv("TABULO_DISPLAY_DEPTH");
        ServerTest::TearDown();
    }
};

TEST_F(Thumbnails, ReplyCarriesThePathKindAndBitmap) {
    std::filesystem::create_directories(gallery + "/Art");
    testsupport::WriteFile(gallery + "/Art/Sky.BMP", SolidBmp(120, 100, 30, 144, 255));
    pwtest::Reply r = Send(32, PathData("Rootlist\\Art\\Sky.BMP"));
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r->mark, 18);
    EXPECT_EQ(r->command, 32);
    EXPECT_EQ(r->result, 0);
    std::string d = r.Data();
    std::string path = gallery + "/Art/Sky.BMP";
    EXPECT_EQ(U16(d, 0), 0);
    // The reply names the file by its server path, not by the path the client sent.
    ASSERT_EQ(U16(d, 2), path.size());
    EXPECT_EQ(d.substr(4, path.size()), path);
    std::size_t at = 4 + path.size();
    EXPECT_EQ(U16(d, at), 0);  // the picture kind
    std::string bmp = d.substr(at + 2);
    // The 120 by 100 picture is halved to 60 by 50 at four bytes a pixel: 54 + 60 * 50 * 4 =
    // 12054.
    ASSERT_EQ(bmp.size(), 12054u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(U32(bmp, 2), 12054u);
    EXPECT_EQ(U32(bmp, 18), 60u);
    EXPECT_EQ(U32(bmp, 22), 50u);
    // A pixel, blue green red and a zero byte.
    EXPECT_EQ(static_cast<unsigned char>(bmp[54 + 4 * 100]), 255);
    EXPECT_EQ(static_cast<unsigned char>(bmp[54 + 4 * 100 + 1]), 144);
    EXPECT_EQ(static_cast<unsigned char>(bmp[54 + 4 * 100 + 2]), 30);

    std::string log = pwtest::LogText();
    EXPECT_NE(
        log.find("Receive Message from: " + address + " [User Get File Thumbnail From Server]"),
        std::string::npos)
        << log;

    // Changed between two requests for the same file, so the new depth must take effect at once.
    // The 9054 bytes are 54 + 60 * 50 * 3, three bytes a pixel.
    setenv("TABULO_DISPLAY_DEPTH", "16", 1);
    r = Send(32, PathData("Rootlist\\Art\\Sky.BMP"));
    EXPECT_EQ(r.Data().size(), at + 2 + 9054);
}

TEST_F(Thumbnails, FilesWithoutAPictureGetKindZeroAndNoBytes) {
    testsupport::WriteFile(gallery + "/notes.txt", "words");
    testsupport::WriteFile(gallery + "/broken.jpg", "not a picture");
    // A text file, undecodable content and an absent file all answer with result 0. The kind word
    // is 0 for a real picture too, so the length of the data tells them apart.
    for (const char* name : {"notes.txt", "broken.jpg", "missing.png"}) {
        pwtest::Reply r = Send(32, PathData(std::string("Rootlist\\") + name));
        ASSERT_TRUE(r.present) << name;
        EXPECT_EQ(r->command, 32) << name;
        EXPECT_EQ(r->result, 0) << name;
        std::string path = gallery + "/" + name;
        std::string d = r.Data();
        ASSERT_EQ(d.size(), 4 + path.size() + 2) << name;
        EXPECT_EQ(d.substr(4, path.size()), path);
        EXPECT_EQ(U16(d, 4 + path.size()), 0);
    }
}

TEST_F(Thumbnails, PrivatePathsEscapesAndShortData) {
    std::string cookie = LogIn(187906);
    std::filesystem::create_directories(UserFolder(187906));
    testsupport::WriteFile(UserFolder(187906) + "/mine.bmp", SolidBmp(60, 50, 0, 0, 0));
    pwtest::Reply mine = Send(32, PathData("Private\\mine.bmp"), cookie);
    EXPECT_EQ(mine->result, 0);
    // A 60 by 50 picture keeps its size, hence 12054 bytes again.
    EXPECT_EQ(mine->dataLength, 4 + (UserFolder(187906) + "/mine.bmp").size() + 2 + 12054);
    // Without the session the path points into folder 0: no picture.
    EXPECT_EQ(Send(32, PathData("Private\\mine.bmp"))->dataLength,
              4 + (privateRoot + "/0/mine.bmp").size() + 2);

    // The file really exists one level above the gallery, so the refusals below come from the path
    // check and not from a missing file. "Root" is refused as too short.
    testsupport::WriteFile(home / "outside.bmp", SolidBmp(60, 50, 0, 0, 0));
    for (const char* path : {"Rootlist\\..\\outside.bmp", "Rootlist/../outside.bmp", "Root"}) {
        pwtest::Reply r = Send(32, PathData(path));
        ASSERT_TRUE(r.present) << path;
        EXPECT_EQ(r->command, 32) << path;
        EXPECT_EQ(r->result, 1) << path;
        EXPECT_EQ(r->dataLength, 0) << path;
    }
    Bytes pastEnd = PathData("Rootlist\\a.bmp");
    // The length now claims 40 bytes where 14 follow; the second case ends before the length
    // field. Both are answered under command 35, not 32.
    pastEnd[2] = 40;
    for (const Bytes& data : {pastEnd, Bytes{0, 0}}) {
        pwtest::Reply r = Send(32, data);
        ASSERT_TRUE(r.present);
        EXPECT_EQ(r->command, 35);
        EXPECT_EQ(r->result, 101);
    }
}

}  // namespace
