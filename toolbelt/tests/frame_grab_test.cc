// The frame grab on real videos and audio files made with ffmpeg.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "testsupport/media.h"
#include "testsupport/temp_dir.h"
#include "toolbelt/Toolbelt.h"

namespace {

using testsupport::BitmapFile;
using testsupport::Colour;
using testsupport::Ffmpeg;

std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

struct Grabbed {
    long result = -1;
    unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
    long length = -1;
    ~Grabbed() { delete[] buffer; }
};

std::unique_ptr<Grabbed> GrabOf(const std::string& path, int width = 60, int height = 50) {
    auto g = std::make_unique<Grabbed>();
    g->result = Util::Draw::GetVedioFrameBuffer(W(path), 0, &g->buffer, &g->length, width, height);
    return g;
}

// `first` for `firstSeconds`, then `then` until `totalSeconds`.
std::string TwoColours(const char* first, double firstSeconds, const char* then,
                       double totalSeconds) {
    return "color=c=" + std::string(first) + ":s=160x120:r=25:d=" + std::to_string(firstSeconds) +
           "[a];color=c=" + then +
           ":s=160x120:r=25:d=" + std::to_string(totalSeconds - firstSeconds) +
           "[b];[a][b]concat=n=2:v=1:a=0";
}

void ExpectColour(const BitmapFile& bmp, Colour want, int tolerance = 24) {
    for (auto [x, y] : {std::pair{30, 25}, std::pair{5, 5}, std::pair{54, 44}}) {
        Colour c = bmp.At(x, y);
        EXPECT_NEAR(c.r, want.r, tolerance) << x << "," << y;
        EXPECT_NEAR(c.g, want.g, tolerance) << x << "," << y;
        EXPECT_NEAR(c.b, want.b, tolerance) << x << "," << y;
    }
}

class FrameGrab : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("TABULO_DISPLAY_DEPTH"); }
    testsupport::TempDir dir;
};

TEST_F(FrameGrab, FrameAtOneSecondInEachContainer) {
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    const Case cases[] = {
        {"clip.avi", {"-c:v", "mpeg4", "-q:v", "3"}},
        {"clip.mpg", {"-c:v", "mpeg1video", "-q:v", "3"}},
        {"clip.wmv", {"-c:v", "wmv2", "-q:v", "3"}},
        {"clip.mpeg", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-f", "lavfi", "-i", TwoColours("red", 0.6, "blue", 2.0)};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(dir / c.name);
        ASSERT_TRUE(Ffmpeg(args));
        auto g = GrabOf(dir / c.name);
        ASSERT_EQ(g->result, 0);
        ASSERT_EQ(g->length, 12054);
        BitmapFile bmp(g->buffer, g->length);
        ASSERT_TRUE(bmp.valid());
        EXPECT_EQ(bmp.size(), bmp.U32(2));
        EXPECT_EQ(bmp.U32(10), 54u);
        EXPECT_EQ(bmp.width(), 60);
        EXPECT_EQ(bmp.height(), 50);
        EXPECT_EQ(bmp.bits(), 32);
        ExpectColour(bmp, {0, 0, 255});
    }
}

// The stream's colour matrix and range decide how its pixels turn into
// RGB: HD video is BT.709, standard video BT.601, and either may be full
// range. Each clip is one colour, written as the tags say.
TEST_F(FrameGrab, ColourMatrixAndRangeOfTheStream) {
    struct Case {
        const char* name;
        const char* matrix;  // the encoder's matrix (scale filter)
        const char* range;   // tv or pc
        const char* tag;     // the stream's colorspace tag
    };
    const Case cases[] = {
        {"hd.mp4", "bt709", "tv", "bt709"},
        {"sd.mp4", "bt601", "tv", "smpte170m"},
        {"hd-full.mp4", "bt709", "pc", "bt709"},
    };
    const Colour want{32, 192, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "color=c=0x20C040:s=320x240:r=25:d=1.5", "-vf",
                            std::string("scale=out_color_matrix=") + c.matrix +
                                ":out_range=" + c.range + ",format=yuv420p",
                            "-colorspace", c.tag, "-color_range", c.range, "-c:v", "libx264", "-qp",
                            "10", dir / c.name}));
        auto g = GrabOf(dir / c.name);
        ASSERT_EQ(g->result, 0);
        ExpectColour(BitmapFile(g->buffer, g->length), want, 8);
    }
}

TEST_F(FrameGrab, ShortVideoGivesItsFirstFrame) {
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", TwoColours("red", 0.4, "blue", 0.8), "-c:v", "mpeg4",
                        "-q:v", "3", dir / "short.avi"}));
    auto g = GrabOf(dir / "short.avi");
    ASSERT_EQ(g->result, 0);
    ExpectColour(BitmapFile(g->buffer, g->length), {255, 0, 0});
}

TEST_F(FrameGrab, AudioGivesItsCoverOrNothing) {
    ASSERT_TRUE(Ffmpeg(
        {"-f", "lavfi", "-i", "color=c=lime:s=100x80", "-frames:v", "1", dir / "cover.png"}));
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-i", dir / "cover.png", "-map", "0",
                        "-map", "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v",
                        "attached_pic", "-id3v2_version", "3", dir / "song.mp3"}));
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=d=1", dir / "plain.mp3"}));
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=d=1", dir / "tone.wav"}));

    auto cover = GrabOf(dir / "song.mp3");
    ASSERT_EQ(cover->result, 0);
    ExpectColour(BitmapFile(cover->buffer, cover->length), {0, 255, 0});
    for (const char* name : {"plain.mp3", "tone.wav"}) {
        auto g = GrabOf(dir / name);
        EXPECT_EQ(g->result, 1) << name;
        EXPECT_EQ(g->buffer, nullptr) << name;
        EXPECT_EQ(g->length, 0) << name;
    }
}

TEST_F(FrameGrab, DisplayDepthAndSize) {
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", TwoColours("red", 0.4, "blue", 0.8), "-c:v", "mpeg4",
                        dir / "clip.avi"}));
    setenv("TABULO_DISPLAY_DEPTH", "16", 1);
    auto g = GrabOf(dir / "clip.avi");
    ASSERT_EQ(g->length, 9054);
    EXPECT_EQ(BitmapFile(g->buffer, g->length).bits(), 24);
    setenv("TABULO_DISPLAY_DEPTH", "8", 1);
    g = GrabOf(dir / "clip.avi");
    EXPECT_EQ(g->length, 54 + 1024 + 3000);
    unsetenv("TABULO_DISPLAY_DEPTH");
    g = GrabOf(dir / "clip.avi", 120, 90);
    ASSERT_EQ(g->length, 54 + 120 * 90 * 4);
    EXPECT_EQ(BitmapFile(g->buffer, g->length).width(), 120);
    for (auto [w, h] : {std::pair{0, 50}, std::pair{60, -1}, std::pair{100000, 50}}) {
        g = GrabOf(dir / "clip.avi", w, h);
        EXPECT_EQ(g->result, 1);
        EXPECT_EQ(g->buffer, nullptr);
    }
}

TEST_F(FrameGrab, BadFilesFailCleanly) {
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", TwoColours("red", 1.0, "blue", 2.0), "-c:v", "mpeg4",
                        dir / "good.avi"}));
    std::string good = testsupport::ReadFile(dir / "good.avi");
    testsupport::WriteFile(dir / "cut.avi", good.substr(0, 2000));
    std::string noise(50000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    testsupport::WriteFile(dir / "noise.avi", noise);
    testsupport::WriteFile(dir / "empty.avi", "");
    testsupport::WriteFile(dir / "words.avi", "This is a text file named like a video.\n");
    std::filesystem::create_directories(dir / "folder.avi");
    ASSERT_EQ(mkfifo((dir / "pipe.avi").c_str(), 0600), 0);
    // Files whose content sends a demuxer to other files: a playlist and a
    // concatenation list naming the good video.
    testsupport::WriteFile(dir / "list.avi", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:" +
                                                 (dir / "good.avi") + "\n#EXT-X-ENDLIST\n");
    testsupport::WriteFile(dir / "concat.avi",
                           "ffconcat version 1.0\nfile " + (dir / "good.avi") + "\n");
    for (const char* name : {"cut.avi", "noise.avi", "empty.avi", "words.avi", "folder.avi",
                             "pipe.avi", "missing.avi", "list.avi", "concat.avi"}) {
        auto g = GrabOf(dir / name);
        EXPECT_EQ(g->result, 1) << name;
        EXPECT_EQ(g->buffer, nullptr) << name;
        EXPECT_EQ(g->length, 0) << name;
    }
    auto g = GrabOf(dir / "good.avi");
    EXPECT_EQ(g->result, 0);
}

}  // namespace
