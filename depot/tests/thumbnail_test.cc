// GetThumBuf on pictures of each format, at each display depth, on media
// files (through the frame grab) and on bad input.
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "ThumbDecode.h"
#include "depot/Depot.h"
#include "testsupport/media.h"
#include "testsupport/temp_dir.h"
#include "thumb_images.h"

namespace {

using testsupport::BitmapFile;
using testsupport::Colour;
using thumbtest::Image;
using thumbtest::Rgba;

std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

struct Thumb {
    long result = -1;
    unsigned char* buffer = nullptr;
    long length = -1;
    int kind = 7;
    ~Thumb() { delete[] buffer; }
    BitmapFile bmp() const { return BitmapFile(buffer, length); }
};

std::unique_ptr<Thumb> ThumbOf(const std::string& path) {
    auto t = std::make_unique<Thumb>();
    t->buffer = new unsigned char[1];  // replaced, not released, by the call
    unsigned char* before = t->buffer;
    t->result = GetThumBuf(W(path), &t->buffer, &t->length, &t->kind);
    if (t->buffer == before) {
        ADD_FAILURE() << "the buffer was not set";
    }
    delete[] before;
    return t;
}

void ExpectNothing(const Thumb& t, const std::string& what) {
    EXPECT_EQ(t.result, 0) << what;
    EXPECT_EQ(t.buffer, nullptr) << what;
    EXPECT_EQ(t.length, 0) << what;
    EXPECT_EQ(t.kind, 0) << what;
}

// Smooth gradients with large blocks: 600 x 500, ten source pixels to each
// thumbnail pixel across and down. The blocks' edges (every 80 pixels) fall
// on the edges of JPEG's colour blocks too: a JPEG decoded at an eighth of
// its size blurs an edge inside a block over a whole thumbnail pixel.
Image Gradient() {
    return {600, 500, [](int x, int y) -> Rgba {
                auto r = static_cast<unsigned char>(x * 255 / 599);
                auto g = static_cast<unsigned char>(y * 255 / 499);
                unsigned char b = ((x / 80 + y / 80) % 2 == 0) ? 40 : 200;
                return {r, g, b};
            }};
}

// The reference scaling: the mean of each 10 x 10 block.
Colour Reference(const Image& img, int tx, int ty) {
    int sx = img.width / 60, sy = img.height / 50;
    long r = 0, g = 0, b = 0;
    for (int y = ty * sy; y < (ty + 1) * sy; ++y) {
        for (int x = tx * sx; x < (tx + 1) * sx; ++x) {
            Rgba p = img.at(x, y);
            r += p.r;
            g += p.g;
            b += p.b;
        }
    }
    long n = sx * sy;
    return {static_cast<int>((r + n / 2) / n), static_cast<int>((g + n / 2) / n),
            static_cast<int>((b + n / 2) / n)};
}

// Largest and mean difference of any channel against the reference.
std::pair<int, double> Difference(const BitmapFile& bmp, const Image& img) {
    int worst = 0;
    double sum = 0;
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 60; ++x) {
            Colour a = bmp.At(x, y), b = Reference(img, x, y);
            for (int d : {std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}) {
                worst = std::max(worst, d);
                sum += d;
            }
        }
    }
    return {worst, sum / (60 * 50 * 3)};
}

class Thumbnails : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("TABULO_DISPLAY_DEPTH"); }
    void TearDown() override { unsetenv("TABULO_DISPLAY_DEPTH"); }
    std::string Write(const std::string& name, const std::string& bytes) {
        testsupport::WriteFile(dir / name, bytes);
        return dir / name;
    }
    testsupport::TempDir dir;
};

TEST_F(Thumbnails, EachFormatMatchesAReferenceScaling) {
    Image img = Gradient();
    struct Case {
        std::string name;
        std::string bytes;
        int worst;  // largest difference allowed in a channel
        double mean;
    };
    const Case cases[] = {
        {"photo.JPG", thumbtest::Jpeg(img), 24, 2.5},
        {"photo.jpg", thumbtest::Jpeg(img), 24, 2.5},
        {"plain.png", thumbtest::Png(img), 1, 0.5},
        {"interlaced.Png", thumbtest::Png(img, false, true), 1, 0.5},
        {"up.bmp", thumbtest::Bmp(600, 500, 24, false, img), 1, 0.5},
        {"down.BMP", thumbtest::Bmp(600, 500, 24, true, img), 1, 0.5},
        {"wide.bmp", thumbtest::Bmp(600, 500, 32, false, img), 1, 0.5},
        {"fields.bmp", thumbtest::Bmp(600, 500, 16, true, img), 9, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = ThumbOf(Write(c.name, c.bytes));
        EXPECT_EQ(t->result, 0);
        EXPECT_EQ(t->kind, 0);
        ASSERT_EQ(t->length, 12054);
        BitmapFile bmp = t->bmp();
        ASSERT_TRUE(bmp.valid());
        EXPECT_EQ(bmp.U32(2), 12054u);
        EXPECT_EQ(bmp.U32(10), 54u);
        EXPECT_EQ(bmp.width(), 60);
        EXPECT_EQ(bmp.height(), 50);
        EXPECT_EQ(bmp.bits(), 32);
        auto [worst, mean] = Difference(bmp, img);
        EXPECT_LE(worst, c.worst);
        EXPECT_LE(mean, c.mean);
    }
}

TEST_F(Thumbnails, FineDetailAveragesOut) {
    // One-pixel stripes across and checks: any sampling without averaging
    // shows stripes or solid black and white.
    Image stripes{617, 503, [](int x, int) -> Rgba {
                      unsigned char v = x % 2 == 0 ? 0 : 255;
                      return {v, v, v};
                  }};
    Image checks{640, 480, [](int x, int y) -> Rgba {
                     unsigned char v = (x + y) % 2 == 0 ? 0 : 255;
                     return {v, v, v};
                 }};
    for (auto& [name, bytes] :
         {std::pair{std::string("stripes.png"), thumbtest::Png(stripes)},
          std::pair{std::string("checks.bmp"), thumbtest::Bmp(640, 480, 24, false, checks)}}) {
        auto t = ThumbOf(Write(name, bytes));
        ASSERT_EQ(t->length, 12054) << name;
        BitmapFile bmp = t->bmp();
        for (int y = 0; y < 50; ++y) {
            for (int x = 0; x < 60; ++x) {
                ASSERT_NEAR(bmp.At(x, y).g, 128, 8) << name << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(Thumbnails, SmallPicturesAreStretchedAndTransparencyIsBlack) {
    // 12 x 10: each source pixel covers a 5 x 5 patch of the thumbnail.
    Image tiny{12, 10, [](int x, int) -> Rgba {
                   return x < 6 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 0};
               }};
    auto t = ThumbOf(Write("tiny.png", thumbtest::Png(tiny, true)));
    ASSERT_EQ(t->length, 12054);
    BitmapFile bmp = t->bmp();
    Colour left = bmp.At(2, 25), right = bmp.At(57, 25);
    EXPECT_EQ(left.r, 255);
    EXPECT_EQ(left.b, 0);
    EXPECT_EQ(right.r + right.g + right.b, 0);
}

TEST_F(Thumbnails, PaletteBitmapsOfEachBitCount) {
    const std::vector<Rgba> colours = {{0, 0, 0},   {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                       {0, 0, 255}, {255, 255, 0},   {0, 255, 255}, {255, 0, 255}};
    for (int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        std::size_t entries = bits == 1 ? 2 : colours.size();
        std::vector<Rgba> palette(colours.begin(), colours.begin() + static_cast<long>(entries));
        if (bits == 8) {
            palette.resize(200, Rgba{9, 9, 9});  // fewer entries than 256
        }
        // Four bands of 30 columns across a 120 x 100 picture.
        auto index = [&](int x, int) { return (x / 30) % static_cast<int>(entries); };
        for (bool topDown : {false, true}) {
            auto t = ThumbOf(Write("p" + std::to_string(bits) + (topDown ? "t" : "b") + ".bmp",
                                   thumbtest::Bmp(120, 100, bits, topDown, {}, palette, index)));
            ASSERT_EQ(t->length, 12054);
            BitmapFile bmp = t->bmp();
            for (int band = 0; band < 4; ++band) {
                Rgba want = palette[static_cast<std::size_t>(band % static_cast<int>(entries))];
                Colour got = bmp.At(band * 15 + 7, 25);
                EXPECT_EQ(got.r, want.r) << band;
                EXPECT_EQ(got.g, want.g) << band;
                EXPECT_EQ(got.b, want.b) << band;
            }
        }
    }
    // Top-down and bottom-up rows land the same way up.
    Image halves{80, 60, [](int, int y) -> Rgba {
                     return y < 30 ? Rgba{255, 0, 0} : Rgba{0, 0, 255};
                 }};
    for (bool topDown : {false, true}) {
        auto t = ThumbOf(Write("halves.bmp", thumbtest::Bmp(80, 60, 24, topDown, halves)));
        BitmapFile bmp = t->bmp();
        EXPECT_EQ(bmp.At(30, 5).r, 255) << topDown;
        EXPECT_EQ(bmp.At(30, 45).b, 255) << topDown;
    }
}

TEST_F(Thumbnails, JpegsAreTurnedAsTheirExifSays) {
    // Stored: red, green over blue, white (160 x 120).
    Image quads{160, 120, [](int x, int y) -> Rgba {
                    bool right = x >= 80, bottom = y >= 60;
                    if (!bottom) {
                        return right ? Rgba{0, 255, 0} : Rgba{255, 0, 0};
                    }
                    return right ? Rgba{255, 255, 255} : Rgba{0, 0, 255};
                }};
    const Colour red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
    struct Case {
        int orientation;
        Colour topLeft, topRight, bottomLeft, bottomRight;
    };
    const Case cases[] = {
        {0, red, green, blue, white},  // no EXIF block
        {1, red, green, blue, white}, {2, green, red, white, blue},
        {3, white, blue, green, red}, {4, blue, white, red, green},
        {5, red, blue, green, white}, {6, blue, red, white, green},
        {7, white, green, blue, red}, {8, green, white, red, blue},
        {9, red, green, blue, white},  // out of range: as stored
    };
    // The orientation as a SHORT, as a LONG and as a signed LONG (some
    // cameras write either).
    for (int type : {3, 4, 9})
        for (const Case& c : cases) {
            SCOPED_TRACE("orientation " + std::to_string(c.orientation) + " as type " +
                         std::to_string(type));
            auto t = ThumbOf(Write("turned.jpg", thumbtest::Jpeg(quads, 95, c.orientation, type)));
            ASSERT_EQ(t->length, 12054);
            BitmapFile bmp = t->bmp();
            auto expect = [&](int x, int y, Colour want) {
                Colour got = bmp.At(x, y);
                EXPECT_NEAR(got.r, want.r, 40) << x << "," << y;
                EXPECT_NEAR(got.g, want.g, 40) << x << "," << y;
                EXPECT_NEAR(got.b, want.b, 40) << x << "," << y;
            };
            expect(12, 10, c.topLeft);
            expect(47, 10, c.topRight);
            expect(12, 40, c.bottomLeft);
            expect(47, 40, c.bottomRight);
        }
}

TEST_F(Thumbnails, ExifBlocksOfEitherByteOrderAndBrokenOnes) {
    const unsigned char big[] = {
        'E',  'x',  'i',  'f',  0, 0, 'M', 'M', 0, 42, 0,   0,   0,   8,
        0,    2,    0x01, 0x0F, 0, 2, 0,   0,   0, 4,  'A', 'c', 'm', 0,  // Make
        0x01, 0x12, 0,    3,    0, 0, 0,   1,   0, 6,  0,   0};
    EXPECT_EQ(depot::thumb::ExifOrientation(big), 6);
    // Cut inside the orientation entry; an IFD offset past the end; a LONG.
    EXPECT_EQ(depot::thumb::ExifOrientation({big, sizeof big - 6}), 1);
    unsigned char far[sizeof big];
    std::memcpy(far, big, sizeof big);
    far[12] = 0x7F;
    EXPECT_EQ(depot::thumb::ExifOrientation(far), 1);
    // A LONG (or signed LONG) holds its value in all four bytes; one whose
    // value is out of range is no orientation.
    std::memcpy(far, big, sizeof big);
    far[31] = 4;
    EXPECT_EQ(depot::thumb::ExifOrientation(far), 1) << "0x00060000";
    far[36] = 0;
    far[37] = 0;
    far[38] = 0;
    far[39] = 6;
    EXPECT_EQ(depot::thumb::ExifOrientation(far), 6);
    far[31] = 9;
    EXPECT_EQ(depot::thumb::ExifOrientation(far), 6);
    far[31] = 5;  // a RATIONAL: no orientation
    EXPECT_EQ(depot::thumb::ExifOrientation(far), 1);
    EXPECT_EQ(depot::thumb::ExifOrientation({big, 10}), 1);
}

// A JPEG decoded at an eighth whose size is not a whole number of blocks
// ends inside its last decoded column and row. Turned or mirrored, that
// partial column or row comes first: the picture shown is the same for
// every orientation (the stored one made so that it shows the same), to
// within JPEG's own error, not shifted by a part of a pixel.
TEST_F(Thumbnails, EveryOrientationShowsThePictureInPlaceWhenItEndsInsideABlock) {
    const int tw = 1003, th = 803;  // at an eighth: 125.375 x 100.375
    // Smooth waves: a block decoded at an eighth is its mean, which smooth
    // content keeps in place (sharp edges inside blocks would blur by up to
    // half a block whatever the orientation), while the shift of a partial
    // pixel moves every wave by 5 stored pixels (about 40 levels).
    auto shown = [](int x, int y) -> Rgba {
        double v = 127.5 + 127 * std::sin(2 * M_PI * x / 100.0) * std::sin(2 * M_PI * y / 80.0);
        auto c = static_cast<unsigned char>(std::lround(v));
        return {c, c, c};
    };
    auto storedFor = [&](int o) {
        bool turned = o >= 5;
        int w = turned ? th : tw, h = turned ? tw : th;
        return Image{w, h, [=](int sx, int sy) -> Rgba {
                         int x = sx, y = sy;
                         switch (o) {
                             case 2:
                                 x = w - 1 - sx;
                                 break;
                             case 3:
                                 x = w - 1 - sx;
                                 y = h - 1 - sy;
                                 break;
                             case 4:
                                 y = h - 1 - sy;
                                 break;
                             case 5:
                                 x = sy;
                                 y = sx;
                                 break;
                             case 6:
                                 y = sx;
                                 x = h - 1 - sy;
                                 break;
                             case 7:
                                 y = w - 1 - sx;
                                 x = h - 1 - sy;
                                 break;
                             case 8:
                                 y = w - 1 - sx;
                                 x = sy;
                                 break;
                             default:
                                 break;
                         }
                         return shown(x, y);
                     }};
    };
    auto reference = ThumbOf(Write("o1.jpg", thumbtest::Jpeg(storedFor(1), 95, 1)));
    ASSERT_EQ(reference->length, 12054);
    BitmapFile want = reference->bmp();
    for (int o = 2; o <= 8; ++o) {
        SCOPED_TRACE(o);
        auto t = ThumbOf(Write("o.jpg", thumbtest::Jpeg(storedFor(o), 95, o)));
        ASSERT_EQ(t->length, 12054);
        BitmapFile got = t->bmp();
        int worst = 0;
        for (int y = 0; y < 50; ++y) {
            for (int x = 0; x < 60; ++x) {
                worst = std::max(worst, std::abs(got.At(x, y).r - want.At(x, y).r));
            }
        }
        EXPECT_LE(worst, 12) << "the picture moved by a part of a pixel";
    }
}

TEST_F(Thumbnails, JpegsDecodeAtTheSmallestScaleThatCoversTheThumbnail) {
    struct Case {
        int width, height, orientation;
        int num, decodedWidth, decodedHeight;
    };
    const Case cases[] = {
        {4000, 3000, 0, 1, 500, 375},  // twelve megapixels: an eighth
        {480, 400, 0, 1, 60, 50},     {470, 400, 0, 2, 118, 100},
        {100, 80, 0, 5, 63, 50},      {40, 30, 0, 8, 40, 30},  // smaller than the thumbnail: whole
        {400, 480, 6, 1, 50, 60},     {400, 480, 1, 2, 100, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Image flat{c.width, c.height, [](int, int) -> Rgba { return {90, 90, 90}; }};
        std::string jpeg = thumbtest::Jpeg(flat, 50, c.orientation);
        auto scale = depot::thumb::JpegDecodeScale(
            {reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()});
        ASSERT_TRUE(scale);
        EXPECT_EQ(scale->num, c.num);
        EXPECT_EQ(scale->width, c.decodedWidth);
        EXPECT_EQ(scale->height, c.decodedHeight);
    }
}

// Run-length bitmaps (8 and 4 bits) give the picture their uncompressed
// twin gives; pixels a delta skips are black. A truncated stream or a run
// past the row's end gives nothing.
TEST_F(Thumbnails, RunLengthBitmapsMatchTheirUncompressedTwins) {
    const std::vector<Rgba> palette = {{0, 0, 0},     {255, 0, 0},    {0, 200, 0},
                                       {0, 0, 255},   {250, 250, 0},  {0, 250, 250},
                                       {120, 60, 30}, {255, 255, 255}};
    // Wide bands (runs), a fine checker (literals), and a black block that
    // the encoder skips with deltas.
    auto index = [](int x, int y) {
        if (x >= 200 && x < 260 && y >= 100 && y < 180) {
            return 0;
        }
        if (y < 60) {
            return 1 + (x * 7 / 300);
        }
        if (y < 90) {
            return (x + y) % 2 == 0 ? 7 : 3 + (x / 10) % 3;
        }
        return 3 + (x / 30) % 3;
    };
    for (int bits : {8, 4}) {
        SCOPED_TRACE(bits);
        std::string rle = thumbtest::RleBmp(300, 250, bits, palette, index, 0);
        std::string plain =
            thumbtest::Bmp(300, 250, bits, false, Image{300, 250, {}}, palette, index);
        ASSERT_LT(rle.size(), plain.size()) << "the runs did not compress";
        auto a = ThumbOf(Write("rle.bmp", rle));
        auto b = ThumbOf(Write("plain.bmp", plain));
        ASSERT_EQ(a->length, 12054);
        ASSERT_EQ(b->length, 12054);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(a->buffer), 12054),
                  std::string(reinterpret_cast<char*>(b->buffer), 12054));
        // Cut short, or a run of more pixels than the row holds.
        ExpectNothing(*ThumbOf(Write("cut.bmp", rle.substr(0, rle.size() - 300))), "cut");
        std::string wide = thumbtest::RleBmp(20, 4, bits, palette, [](int, int) { return 1; });
        wide[54 + palette.size() * 4] = static_cast<char>(200);  // 200 pixels in a row of 20
        ExpectNothing(*ThumbOf(Write("wide.bmp", wide)), "run past the row");
    }
}

TEST_F(Thumbnails, DisplayDepthChoosesTheBitmap) {
    std::string path = Write("photo.png", thumbtest::Png(Gradient()));
    struct Case {
        const char* depth;
        long length;
        int bits;
    };
    const Case cases[] = {{"32", 12054, 32},  {"16", 9054, 24},         {"24", 9054, 24},
                          {"8", 4078, 8},     {"4", 54 + 64 + 1600, 4}, {"1", 54 + 8 + 400, 1},
                          {"junk", 12054, 32}};
    for (const Case& c : cases) {
        setenv("TABULO_DISPLAY_DEPTH", c.depth, 1);
        auto t = ThumbOf(path);
        ASSERT_EQ(t->length, c.length) << c.depth;
        BitmapFile bmp = t->bmp();
        EXPECT_EQ(bmp.bits(), c.bits) << c.depth;
        EXPECT_EQ(bmp.U32(2), static_cast<uint32_t>(c.length)) << c.depth;
    }
    // At 16 bits the 24-bit rows still match the reference.
    setenv("TABULO_DISPLAY_DEPTH", "16", 1);
    auto t = ThumbOf(path);
    EXPECT_LE(Difference(t->bmp(), Gradient()).first, 1);
}

TEST_F(Thumbnails, MediaGoesToTheFrameGrabOtherExtensionsGiveNothing) {
    ASSERT_TRUE(testsupport::Ffmpeg(
        {"-f", "lavfi", "-i", "color=c=lime:s=100x80", "-frames:v", "1", dir / "cover.png"}));
    ASSERT_TRUE(testsupport::Ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-i", dir / "cover.png",
                                     "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png",
                                     "-disposition:v", "attached_pic", dir / "song.MP3"}));
    ASSERT_TRUE(testsupport::Ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=25:d=1.5",
                                     "-c:v", "mpeg4", dir / "a.avi"}));
    for (const char* name : {"song.MP3", "a.avi"}) {
        auto t = ThumbOf(dir / name);
        EXPECT_EQ(t->kind, 0) << name;
        ASSERT_EQ(t->length, 12054) << name;
        EXPECT_EQ(t->bmp().width(), 60) << name;
    }
    EXPECT_GT(ThumbOf(dir / "song.MP3")->bmp().At(30, 25).g, 200);
    // A media file the frame grab cannot read, a text file, a PNG under
    // another extension, a name without extension.
    std::string png = thumbtest::Png(Gradient());
    for (auto [name, bytes] :
         {std::pair{"broken.wmv", std::string("not a video")},
          std::pair{"notes.txt", std::string("some notes")}, std::pair{"photo.gif", png},
          std::pair{"photo", png}, std::pair{"photo.jpeg", png}}) {
        ExpectNothing(*ThumbOf(Write(name, bytes)), name);
    }
    // Null outputs are not written.
    EXPECT_EQ(GetThumBuf(W(dir / "photo.gif"), nullptr, nullptr, nullptr), 0);
}

// A PNG whose header declares `width` x `height`, with a tiny valid IDAT.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&](const char* type, const std::string& data) {
        std::string body = std::string(type, 4) + data;
        for (int i = 3; i >= 0; --i) {
            s += static_cast<char>(data.size() >> (8 * i));
        }
        s += body;
        uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        for (int i = 3; i >= 0; --i) {
            s += static_cast<char>(crc >> (8 * i));
        }
    };
    std::string ihdr(13, '\0');
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<char>(width >> (8 * (3 - i)));
        ihdr[4 + i] = static_cast<char>(height >> (8 * (3 - i)));
    }
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 2;  // RGB
    chunk("IHDR", ihdr);
    unsigned char z[64];
    uLongf zn = sizeof z;
    const unsigned char zero[16] = {};
    compress(z, &zn, zero, sizeof zero);
    chunk("IDAT", std::string(reinterpret_cast<char*>(z), zn));
    chunk("IEND", "");
    return s;
}

TEST_F(Thumbnails, BadInputGivesNothing) {
    Image img = Gradient();
    std::string jpeg = thumbtest::Jpeg(img);
    std::string png = thumbtest::Png(img);
    std::string bmp = thumbtest::Bmp(600, 500, 24, false, img);

    std::string corruptJpeg = jpeg;
    for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 64; ++i) {
        corruptJpeg[i] = static_cast<char>(0xFF);
    }
    std::string corruptPng = png;
    corruptPng[png.size() / 2] ^= 0x55;  // the chunk's CRC no longer matches
    // A JPEG whose frame header declares 65000 x 65000.
    std::string bombJpeg = thumbtest::Jpeg({16, 16, [](int, int) -> Rgba { return {1, 2, 3}; }});
    std::size_t sof = bombJpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (std::size_t at : {sof + 5, sof + 7}) {
        bombJpeg[at] = static_cast<char>(0xFD);
        bombJpeg[at + 1] = static_cast<char>(0xE8);
    }
    std::string bombBmp = thumbtest::Bmp(4, 4, 24, false, img);
    thumbtest::Put32(bombBmp, 18, 60000);
    thumbtest::Put32(bombBmp, 22, 60000);
    std::string rleBmp = bmp;
    thumbtest::Put32(rleBmp, 30, 1);
    std::string hugeTable =
        thumbtest::Bmp(8, 8, 8, false, {}, {{1, 2, 3}}, [](int, int) { return 0; });
    thumbtest::Put32(hugeTable, 46, 100000);

    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"cut.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"header.jpg", jpeg.substr(0, 200)},
        {"corrupt.jpg", corruptJpeg},
        {"cut.png", png.substr(0, png.size() / 2)},
        {"corrupt.png", corruptPng},
        {"cut.bmp", bmp.substr(0, bmp.size() - 1)},
        {"header.bmp", bmp.substr(0, 30)},
        {"rle.bmp", rleBmp},
        {"table.bmp", hugeTable},
        {"png.jpg", png},
        {"jpeg.bmp", jpeg},
        {"bmp.png", bmp},
        {"text.png", "just words"},
        {"empty.jpg", ""},
        {"bomb.jpg", bombJpeg},
        {"bomb.png", PngHeaderOnly(50000, 50000)},
        {"wide.png", PngHeaderOnly(200000, 1)},
        {"bomb.bmp", bombBmp},
    };
    for (const Case& c : cases) {
        ExpectNothing(*ThumbOf(Write(c.name, c.bytes)), c.name);
    }
    std::filesystem::create_directories(dir / "folder.png");
    ExpectNothing(*ThumbOf(dir / "folder.png"), "folder");
    ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
    ExpectNothing(*ThumbOf(dir / "pipe.bmp"), "pipe");
    ExpectNothing(*ThumbOf(dir / "missing.jpg"), "missing");
    // The good ones still work.
    EXPECT_EQ(ThumbOf(Write("good.jpg", jpeg))->length, 12054);
    EXPECT_EQ(ThumbOf(Write("good.png", png))->length, 12054);
}

}  // namespace
