// The pieces of the camera library that need no device: bitmap files, the
// Windows Media profile adaptation and picture sizes from caps.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "bitmap.h"
#include "sizes.h"
#include "testsupport/temp_dir.h"
#include "visualizer/CameraData.h"
#include "wm_profile.h"

namespace {

using visualizer::SIZE;
using visualizer::WMProfile;
using visualizer::WMStream;

uint32_t U32(const std::string& b, size_t at) {
    return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

TEST(Bitmap, RowsAreBottomUpAndPaddedToFourBytes) {
    // 3 x 2 frame, rows top-down with a stride of 12 (9 bytes used).
    std::vector<uint8_t> frame(24, 0);
    for (int i = 0; i < 9; ++i) {
        frame[i] = uint8_t(1 + i);         // top row
        frame[12 + i] = uint8_t(101 + i);  // bottom row
    }
    std::string bmp = visualizer::EncodeBitmap(3, 2, 12, frame.data());
    ASSERT_EQ(bmp.size(), 54u + 2 * 12);
    EXPECT_EQ(U32(bmp, 2), bmp.size());
    EXPECT_EQ(U32(bmp, 18), 3u);
    EXPECT_EQ(U32(bmp, 22), 2u);
    EXPECT_EQ(uint8_t(bmp[54]), 101);  // the bottom row comes first
    EXPECT_EQ(uint8_t(bmp[54 + 8]), 109);
    EXPECT_EQ(bmp[54 + 9], 0);  // padding
    EXPECT_EQ(uint8_t(bmp[54 + 12]), 1);
    EXPECT_EQ(visualizer::EncodeBitmap(0, 2, 12, frame.data()), "");
    EXPECT_EQ(visualizer::EncodeBitmap(3, -2, 12, frame.data()), "");
}

TEST(Bitmap, FileAppearsWholeOrNotAtAll) {
    testsupport::TempDir dir;
    std::vector<uint8_t> frame(640 * 480 * 3, 7);
    ASSERT_TRUE(visualizer::WriteBitmapFile(dir / "a.bmp", 640, 480, 1920, frame.data()));
    EXPECT_EQ(testsupport::ReadFile(dir / "a.bmp").size(), 921654u);
    EXPECT_FALSE(visualizer::WriteBitmapFile(dir / "missing/a.bmp", 640, 480, 1920, frame.data()));
    EXPECT_FALSE(visualizer::WriteBitmapFile("", 640, 480, 1920, frame.data()));
    // Nothing but the photo is left in the folder (no temporary file).
    size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(Profile, HighVbrVideoIsAdaptedToTheRecordingSize) {
    WMProfile p = WMProfile::HighVbrVideo();
    ASSERT_EQ(p.streams.size(), 2u);
    visualizer::ConfigureProfile(p, 1024, 768, true);
    ASSERT_EQ(p.streams.size(), 2u);
    const WMStream& v = p.streams.back();
    EXPECT_EQ(v.kind, WMStream::kVideo);
    EXPECT_EQ(v.source, (visualizer::CRect{0, 0, 1024, 768}));
    EXPECT_EQ(v.target, (visualizer::CRect{0, 0, 1024, 768}));
    EXPECT_EQ(v.image_size, 1024u * 3 * 768);
    EXPECT_EQ(v.sample_size, v.image_size);

    // Without audio the audio stream (number 1) goes; odd widths are padded
    // to whole 32-bit words and negative heights count by their size.
    visualizer::ConfigureProfile(p, 1023, -5, false);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].stream_number, 2);
    EXPECT_EQ(p.streams[0].image_size, ((24u * 1023 + 31) / 32) * 4 * 5);

    // More than two streams: left alone.
    WMProfile three;
    three.streams.resize(3);
    visualizer::ConfigureProfile(three, 10, 10, false);
    EXPECT_EQ(three.streams.size(), 3u);
    EXPECT_EQ(three.streams.back().width, 0);
}

class Sizes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(Sizes, CapabilityOrderWithoutDuplicates) {
    GstCaps* caps = gst_caps_from_string(
        "video/x-raw, format=YUY2, width=640, height=480; "
        "image/jpeg, width=1280, height=720; "
        "video/x-raw, format=BGR, width=640, height=480; "
        "video/x-raw, width=[ 16, 800 ], height=[ 16, 600 ]; "
        "video/x-raw, format=YUY2, width=1920");
    EXPECT_EQ(visualizer::SizesFromCaps(caps),
              (std::vector<SIZE>{{640, 480}, {1280, 720}, {800, 600}}));
    bool jpeg = true;
    GstCaps* want = visualizer::CapsForSize(caps, {640, 480}, &jpeg);
    ASSERT_NE(want, nullptr);
    EXPECT_FALSE(jpeg);
    gst_caps_unref(want);
    want = visualizer::CapsForSize(caps, {1280, 720}, &jpeg);
    ASSERT_NE(want, nullptr);
    EXPECT_TRUE(jpeg);  // offered as JPEG only
    gst_caps_unref(want);
    EXPECT_EQ(visualizer::CapsForSize(caps, {2000, 1000}, &jpeg), nullptr);
    EXPECT_EQ(visualizer::CapsForSize(caps, {0, 0}, &jpeg), nullptr);
    gst_caps_unref(caps);
}

}  // namespace
