// The pieces of the camera library that need no device: bitmap files, the
// Windows Media profile adaptation and picture sizes from caps.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <linux/videodev2.h>

#include <cerrno>
#include <map>

#include "asf_packets.h"
#include "bitmap.h"
#include "controls.h"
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

// The V4L2 path of the controls against a fake of the control ioctls: a
// focus with step 5 that the device ignores while auto focus is on, and an
// exposure under the auto exposure menu.
class FakeV4l2 {
  public:
    struct Ctl {
        v4l2_queryctrl query;
        int32_t value;
    };
    FakeV4l2() {
        Add(V4L2_CID_FOCUS_ABSOLUTE, 0, 255, 5, 0);
        Add(V4L2_CID_FOCUS_AUTO, 0, 1, 1, 1);
        Add(V4L2_CID_EXPOSURE_ABSOLUTE, 3, 2047, 1, 250);
        Add(V4L2_CID_EXPOSURE_AUTO, 0, 3, 1, V4L2_EXPOSURE_APERTURE_PRIORITY);
        Add(V4L2_CID_ZOOM_ABSOLUTE, 0, 10, 1, 0);
    }
    int Ioctl(unsigned long request, void* argument) {
        if (request == VIDIOC_QUERYCTRL) {
            auto* q = static_cast<v4l2_queryctrl*>(argument);
            auto it = controls_.find(q->id);
            if (it == controls_.end()) {
                errno = EINVAL;
                return -1;
            }
            *q = it->second.query;
            return 0;
        }
        auto* c = static_cast<v4l2_control*>(argument);
        auto it = controls_.find(c->id);
        if (it == controls_.end()) {
            errno = EINVAL;
            return -1;
        }
        if (request == VIDIOC_G_CTRL) {
            c->value = it->second.value;
            return 0;
        }
        ++writes_[c->id];
        // A value set by hand is refused while the automatic mode runs.
        if ((c->id == V4L2_CID_FOCUS_ABSOLUTE && Value(V4L2_CID_FOCUS_AUTO) != 0) ||
            (c->id == V4L2_CID_EXPOSURE_ABSOLUTE &&
             Value(V4L2_CID_EXPOSURE_AUTO) != V4L2_EXPOSURE_MANUAL)) {
            errno = EBUSY;
            return -1;
        }
        it->second.value = c->value;
        return 0;
    }
    int32_t Value(uint32_t id) { return controls_[id].value; }
    int Writes(uint32_t id) { return writes_[id]; }

  private:
    void Add(uint32_t id, int32_t mn, int32_t mx, int32_t step, int32_t value) {
        v4l2_queryctrl q{};
        q.id = id;
        q.minimum = mn;
        q.maximum = mx;
        q.step = step;
        q.default_value = value;
        controls_[id] = {q, value};
    }
    std::map<uint32_t, Ctl> controls_;
    std::map<uint32_t, int> writes_;
};

TEST(V4l2Controls, StepsSwitchAutomaticModeOffAndUseTheControlsStep) {
    FakeV4l2 device;
    auto controls = visualizer::MakeV4l2Controls(
        [&](unsigned long request, void* argument) { return device.Ioctl(request, argument); });
    using visualizer::Control;
    ASSERT_EQ(controls->Range(Control::kFocus)->step, 5);
    EXPECT_EQ(visualizer::StepControl(*controls, Control::kFocus, 1), 1);
    EXPECT_EQ(device.Value(V4L2_CID_FOCUS_AUTO), 0);
    EXPECT_EQ(device.Value(V4L2_CID_FOCUS_ABSOLUTE), 5);
    EXPECT_EQ(visualizer::StepControl(*controls, Control::kFocus, 1), 1);
    EXPECT_EQ(device.Value(V4L2_CID_FOCUS_ABSOLUTE), 10);
    EXPECT_EQ(device.Writes(V4L2_CID_FOCUS_AUTO), 1);  // switched off once, then left alone

    EXPECT_EQ(visualizer::StepControl(*controls, Control::kExposure, -1), 1);
    EXPECT_EQ(device.Value(V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);
    EXPECT_EQ(device.Value(V4L2_CID_EXPOSURE_ABSOLUTE), 249);

    // No automatic mode: zoom just steps; at the top it stays and says so.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(visualizer::StepControl(*controls, Control::kZoom, 1), 1) << i;
    }
    EXPECT_EQ(visualizer::StepControl(*controls, Control::kZoom, 1), 0);  // 10, the maximum
    EXPECT_EQ(visualizer::StepControl(*controls, Control::kZoom, 1), 0);
    EXPECT_EQ(device.Value(V4L2_CID_ZOOM_ABSOLUTE), 10);
    // A control the device lacks.
    EXPECT_EQ(visualizer::StepControl(*controls, Control::kIris, 1), 0);
}

// The muxer's short last packet (as asfmux wrote it: length 458, padding 4342
// in a 4800-byte packet) gets the packet's size as its length; other packets
// stay as they are.
TEST(AsfPackets, ShortLastPacketGetsThePacketSizeAsItsLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> head;  // the packet's first bytes
        bool repaired;
        std::vector<uint8_t> after;
    };
    const Case cases[] = {
        {"short last packet",
         {0x51, 0x5d, 0xca, 0x01, 0xf6, 0x10},
         true,
         {0x51, 0x5d, 0xc0, 0x12, 0xf6, 0x10}},
        {"with error correction data",
         {0x82, 0x00, 0x00, 0x51, 0x5d, 0xca, 0x01, 0xf6, 0x10},
         true,
         {0x82, 0x00, 0x00, 0x51, 0x5d, 0xc0, 0x12, 0xf6, 0x10}},
        {"full packet",
         {0x51, 0x5d, 0xc0, 0x12, 0x16, 0x01},
         false,
         {0x51, 0x5d, 0xc0, 0x12, 0x16, 0x01}},
        {"length and padding that do not fill it",
         {0x51, 0x5d, 0xca, 0x01, 0x00, 0x01},
         false,
         {0x51, 0x5d, 0xca, 0x01, 0x00, 0x01}},
        {"no length field", {0x11, 0x5d, 0x00, 0x00}, false, {0x11, 0x5d, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> packet(4800, 0);
        std::copy(c.head.begin(), c.head.end(), packet.begin());
        EXPECT_EQ(visualizer::RepairShortAsfPacket(packet.data(), packet.size(), 4800), c.repaired)
            << c.what;
        EXPECT_TRUE(std::equal(c.after.begin(), c.after.end(), packet.begin())) << c.what;
    }
    // A buffer that is not one whole packet (header, index) is left alone.
    std::vector<uint8_t> header = {0x51, 0x5d, 0xca, 0x01, 0xf6, 0x10};
    EXPECT_FALSE(visualizer::RepairShortAsfPacket(header.data(), header.size(), 4800));
}

}  // namespace
