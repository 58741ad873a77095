// The frame grab on real videos and audio files made with ffmpeg.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/media.h"
#include "testsupport/temp_dir.h"
#include "toolbelt/Toolbelt.h"

namespace {

using testsupport::BitmapFile;
using testsupport::Colour;
using testsupport::Ffmpeg;

// Widens byte by byte, which is correct for ASCII paths only.
std::wstring W(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// The members start with values that no finished grab leaves, so a test can tell "set to null and
// 0" from "not touched". The destructor frees the buffer, so the grab must have replaced the
// starting pointer by then; GetVedioFrameBuffer does so before its other checks.
struct Grabbed {
    long result = -1;
    unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
    long length = -1;
    ~Grabbed() { delete[] buffer; }
};

// Returned through a pointer, so the struct is not copied and its buffer is freed once.
std::unique_ptr<Grabbed> GrabOf(const std::string& path, int width = 60, int height = 50) {
    auto g = std::make_unique<Grabbed>();
    g->result = Util::Draw::GetVedioFrameBuffer(W(path), 0, &g->buffer, &g->length, width, height);
    return g;
}

// `first` for `firstSeconds`, then `then` until `totalSeconds`.
std::string TwoColours(const char* first, double firstSeconds, const char* then,
                       double totalSeconds) {
    // The second part lasts the difference: red for 0.6 and a total of 2.0 give 15 red frames,
    // then 1.4 seconds of blue at 25 frames a second. The concat filter joins the two parts as one
    // video stream without audio.
    return "color=c=" + std::string(first) + ":s=160x120:r=25:d=" + std::to_string(firstSeconds) +
           "[a];color=c=" + then +
           ":s=160x120:r=25:d=" + std::to_string(totalSeconds - firstSeconds) +
           "[b];[a][b]concat=n=2:v=1:a=0";
}

// Samples the middle and two opposite corners, so a picture that is only partly filled fails too.
// The bitmap must be at least 55 x 45 pixels. The tolerance allows for losses in compression and
// colour conversion.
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
    // Besides giving the default depth of 32 bits, this clears what DisplayDepthAndSize leaves set
    // when one of its assertions ends it early.
    void SetUp() override { unsetenv("TABULO_DISPLAY_DEPTH"); }
    testsupport::TempDir dir;
};

// The colour changes at 0.6 seconds, so a blue result shows that the grab went on to one second
// and did not settle for the first frame.
TEST_F(FrameGrab, FrameAtOneSecondInEachContainer) {
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    // The last case puts a transport stream under the name .mpeg. Timestamps in such a stream need
    // not start at 0, which is why the module adds the stream's start time to its target.
    const Case cases[] = {
        {"clip.avi", {"-c:v", "mpeg4", "-q:v", "3"}},
        {"clip.mpg", {"-c:v", "mpeg1video", "-q:v", "3"}},
        {"clip.wmv", {"-c:v", "wmv2", "-q:v", "3"}},
        {"clip.mpeg", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mpegts"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-f", "lavfi", "-i", TwoColours("red", 0.6, "blue", 2.0)};
        // ffmpeg applies options to the next file named, so the codec options must come between
        // the input and the output name.
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(dir / c.name);
        ASSERT_TRUE(Ffmpeg(args));
        auto g = GrabOf(dir / c.name);
        ASSERT_EQ(g->result, 0);
        // 54 header bytes plus 60 * 50 pixels of 4 bytes: 54 + 12000 = 12054.
        ASSERT_EQ(g->length, 12054);
        BitmapFile bmp(g->buffer, g->length);
        ASSERT_TRUE(bmp.valid());
        // In a bitmap file, offset 2 holds the file size and offset 10 the start of the pixels,
        // here right after the 14-byte file header and the 40-byte info header.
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
    // The clips are only 320x240, so the size rule for untagged video would pick BT.601 for all of
    // them; the BT.709 cases pass only if the tag is followed. The smpte170m tag has no case of
    // its own in Scale and takes the default, BT.601.
    const Case cases[] = {
        {"hd.mp4", "bt709", "tv", "bt709"},
        {"sd.mp4", "bt601", "tv", "smpte170m"},
        {"hd-full.mp4", "bt709", "pc", "bt709"},
    };
    // The source colour 0x20C040 in decimal.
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
        // Tighter than the default, because a wrong matrix shifts colours only a little: a BT.709
        // clip decoded as BT.601 would show green near 217 instead of 192, hardly beyond a
        // tolerance of 24. The low quantizer above keeps the encoding loss within 8.
        ExpectColour(BitmapFile(g->buffer, g->length), want, 8);
    }
}

TEST_F(FrameGrab, ShortVideoGivesItsFirstFrame) {
    // The video ends at 0.8 seconds, so no frame reaches the target and the module returns the
    // first one it kept. Red tells it from the last frame, which is blue.
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", TwoColours("red", 0.4, "blue", 0.8), "-c:v", "mpeg4",
                        "-q:v", "3", dir / "short.avi"}));
    auto g = GrabOf(dir / "short.avi");
    ASSERT_EQ(g->result, 0);
    ExpectColour(BitmapFile(g->buffer, g->length), {255, 0, 0});
}

TEST_F(FrameGrab, AudioGivesItsCoverOrNothing) {
    // The name is lime because ffmpeg's "green" is the darker 0,128,0.
    ASSERT_TRUE(Ffmpeg(
        {"-f", "lavfi", "-i", "color=c=lime:s=100x80", "-frames:v", "1", dir / "cover.png"}));
    // The attached_pic disposition sends the module to AttachedPicture instead of the search for
    // the frame at one second.
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-i", dir / "cover.png", "-map", "0",
                        "-map", "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v",
                        "attached_pic", "-id3v2_version", "3", dir / "song.mp3"}));
    // These two files have no video stream at all, so the module finds nothing to decode.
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
    // A depth of 16 gives a 24-bit bitmap. Its rows are 60 * 3 = 180 bytes, already a multiple of
    // 4 and so without padding: 54 + 180 * 50 = 9054.
    ASSERT_EQ(g->length, 9054);
    EXPECT_EQ(BitmapFile(g->buffer, g->length).bits(), 24);
    setenv("TABULO_DISPLAY_DEPTH", "8", 1);
    g = GrabOf(dir / "clip.avi");
    // Headers, a palette of 256 entries of 4 bytes, then one byte for each of the 3000 pixels.
    EXPECT_EQ(g->length, 54 + 1024 + 3000);
    unsetenv("TABULO_DISPLAY_DEPTH");
    g = GrabOf(dir / "clip.avi", 120, 90);
    ASSERT_EQ(g->length, 54 + 120 * 90 * 4);
    EXPECT_EQ(BitmapFile(g->buffer, g->length).width(), 120);
    // Zero, negative and above the limit of 4096 are refused before the file is looked at.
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
    // Still begins like an AVI file, but is cut off too early to give a picture.
    testsupport::WriteFile(dir / "cut.avi", good.substr(0, 2000));
    std::string noise(50000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) {
        // A fixed formula, so the bytes are the same in every run: for i = 1, 2654435761 >> 13 is
        // 324027, whose low eight bits are 187.
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    testsupport::WriteFile(dir / "noise.avi", noise);
    testsupport::WriteFile(dir / "empty.avi", "");
    testsupport::WriteFile(dir / "words.avi", "This is a text file named like a video.\n");
    std::filesystem::create_directories(dir / "folder.avi");
    // Opening a pipe that has no writer would block, so this case also shows that the file type is
    // checked before anything opens the file. The folder, the missing file and the empty file are
    // turned away at that same check.
    ASSERT_EQ(mkfifo((dir / "pipe.avi").c_str(), 0600), 0);
    // Files whose content sends a demuxer to other files: a playlist and a
    // concatenation list naming the good video.
    testsupport::WriteFile(dir / "list.avi", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:" +
                                                 (dir / "good.avi") + "\n#EXT-X-ENDLIST\n");
    // Neither the playlist nor the concatenation format is in the module's list of accepted
    // demuxers, so the file named inside must not be decoded.
    testsupport::WriteFile(dir / "concat.avi",
                           "ffconcat version 1.0\nfile " + (dir / "good.avi") + "\n");
    for (const char* name : {"cut.avi", "noise.avi", "empty.avi", "words.avi", "folder.avi",
                             "pipe.avi", "missing.avi", "list.avi", "concat.avi"}) {
        auto g = GrabOf(dir / name);
        EXPECT_EQ(g->result, 1) << name;
        EXPECT_EQ(g->buffer, nullptr) << name;
        EXPECT_EQ(g->length, 0) << name;
    }
    // Shows that the failures above came from the files themselves, and that the video named by
    // the two lists can be decoded.
    auto g = GrabOf(dir / "good.avi");
    EXPECT_EQ(g->result, 0);
}

// The FFmpeg side of the grab is a module that toolbelt opens from its own
// folder on the first grab. Each case loads a fresh copy of the toolbelt
// library from a folder of its own (a second copy of a library, with its own
// state, since it is a different file) and grabs through it: with the module
// beside it the grab works, wherever the build tree is; without it, or with a
// module that is not one, the grab fails with its usual result and says why.
TEST_F(FrameGrab, TheModuleIsLoadedFromTheLibrarysOwnFolder) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", TwoColours("red", 0.4, "blue", 0.8), "-c:v", "mpeg4",
                        dir / "clip.avi"}));
    enum Module { kTheModule, kNone, kNotALibrary, kNoEntry };
    struct Case {
        const char* name;
        Module module;
        long result;
        const char* error;  // part of the reason given
    };
    // The reasons are matched as parts of the message, since some of the text comes from the
    // dynamic loader. An empty reason goes with a grab that works.
    const Case cases[] = {
        {"beside", kTheModule, 0, ""},
        {"missing", kNone, 1, "libtabulo-framegrab.so: cannot open shared object file"},
        {"garbage", kNotALibrary, 1, "libtabulo-framegrab.so"},
        {"no-entry", kNoEntry, 1, "has no tabulo_frame_grab_rgb"},
    };
    const fs::path library = fs::canonical(TOOLBELT_LIBRARY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fs::path(dir / c.name);
        fs::create_directories(folder);
        const fs::path copy = folder / library.filename();
        fs::copy_file(library, copy);
        const fs::path module = folder / "libtabulo-framegrab.so";
        switch (c.module) {
            case kTheModule:
                fs::copy_file(FRAME_GRAB_MODULE, module);
                break;
            case kNone:
                break;
            case kNotALibrary:
                testsupport::WriteFile(module, "not a shared object\n");
                break;
            case kNoEntry:
                // Toolbelt itself serves as a valid library that lacks the entry point, so opening
                // it succeeds and the symbol lookup is what fails.
                fs::copy_file(library, module);
                break;
        }
        // Never closed: a grab may have loaded the module, which stays.
        void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        using Grab = long (*)(std::wstring, int, unsigned char**, long*, int, int);
        // The function has C++ linkage, so it is looked up by its mangled name. That name encodes
        // the parameter types: a change of signature must be made here and in the Grab type as
        // well.
        auto grab = reinterpret_cast<Grab>(
            dlsym(handle,
                  "_ZN4Util4Draw19GetVedioFrameBufferENSt7__cxx1112basic_stringIwSt11char_"
                  "traitsIwESaIwEEEiPPhPlii"));
        ASSERT_NE(grab, nullptr) << dlerror();
        // If the lookup gave the function linked into this test, the cases would share one loaded
        // module, and the first outcome would stand for all of them.
        ASSERT_NE(reinterpret_cast<void*>(grab),
                  reinterpret_cast<void*>(&Util::Draw::GetVedioFrameBuffer))
            << "the copy is not a library of its own";
        auto error =
            reinterpret_cast<const char* (*)()>(dlsym(handle, "tabulo_toolbelt_frame_grab_error"));
        ASSERT_NE(error, nullptr) << "toolbelt does not say why a grab cannot be made";

        Grabbed g;
        // The first grab through this copy, which makes it load its module or record why it
        // cannot.
        g.result = grab(W(dir / "clip.avi"), 0, &g.buffer, &g.length, 60, 50);
        EXPECT_EQ(g.result, c.result);
        if (c.result == 0) {
            ASSERT_EQ(g.length, 12054);
            // The clip ends before one second, so its first, red frame is expected.
            ExpectColour(BitmapFile(g.buffer, g.length), {255, 0, 0});
            EXPECT_STREQ(error(), "");
        } else {
            EXPECT_EQ(g.buffer, nullptr);
            EXPECT_EQ(g.length, 0);
            const std::string why = error();
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
            // The path tried is the copy's own folder, absolute.
            EXPECT_NE(why.find(folder.string() + "/libtabulo-framegrab.so"), std::string::npos)
                << why;
            // Later grabs fail the same way, without trying again.
            Grabbed again;
            again.result = grab(W(dir / "clip.avi"), 0, &again.buffer, &again.length, 60, 50);
            EXPECT_EQ(again.result, 1);
            EXPECT_EQ(again.buffer, nullptr);
        }
    }
}

}  // namespace
