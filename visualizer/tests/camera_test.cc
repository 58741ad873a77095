// CCameraData against the test cameras of the GStreamer test-device plugin:
// devices, the graph's lifecycle, picture sizes, photos and image settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "camera_fixture.h"

namespace {

using namespace camtest;
using visualizer::kE_FAIL;
using visualizer::kE_POINTER;

constexpr auto kPhotoWait = std::chrono::seconds(5);

class CameraTest : public ::testing::Test {
  protected:
    testsupport::TempDir dir;
    platform::MessageWindow owner;  // no X11 window: frames flow, nothing is drawn
};

TEST_F(CameraTest, ListsTheCamerasInOrderWithoutTheVirtualOne) {
    CCameraData camera;
    std::vector<std::wstring> names;
    camera.GetDeviceList(names);
    ASSERT_EQ(names, (std::vector<std::wstring>{kTestCamera, kDocumentCamera}));
    EXPECT_EQ(camera.GetCurDevIndex(), 0);
}

TEST_F(CameraTest, SetDeviceRefusesBadIndexesAndSwitchesSources) {
    CCameraData camera;
    EXPECT_EQ(camera.SetDevice(-1), kE_FAIL);
    EXPECT_EQ(camera.SetDevice(0), kE_FAIL);  // the current one
    EXPECT_EQ(camera.SetDevice(2), kE_FAIL);  // an empty slot
    EXPECT_EQ(camera.SetDevice(10), kE_FAIL);
    EXPECT_EQ(camera.GetCurDevIndex(), 0);

    ASSERT_EQ(camera.StartPreview(&owner), 1);
    EXPECT_EQ(camera.SetDevice(1), 0);  // preview of the new device started
    EXPECT_EQ(camera.GetCurDevIndex(), 1);
    std::vector<SIZE> sizes;
    ASSERT_EQ(camera.GetResolutions(sizes), 0);
    EXPECT_EQ(sizes, (std::vector<SIZE>{{800, 600}, {640, 480}}));
    SIZE current;
    ASSERT_EQ(camera.GetCurResolution(current), 1);
    EXPECT_EQ(current, (SIZE{800, 600}));
}

TEST_F(CameraTest, LifecycleResultsWithAndWithoutGraph) {
    CCameraData camera;
    SIZE size{7, 7};
    std::vector<SIZE> sizes;
    EXPECT_EQ(camera.Start(&owner), 0);
    EXPECT_EQ(camera.Pause(), 0);
    EXPECT_EQ(camera.Stop(0), kE_POINTER);
    EXPECT_EQ(camera.exit(0), kE_POINTER);
    EXPECT_EQ(camera.GetCurResolution(size), 0);
    EXPECT_EQ(camera.GetResolutions(sizes), 1);
    EXPECT_EQ(camera.SetWindowPositions({0, 0, 320, 240}), 0);
    EXPECT_EQ(camera.StartVMR(), 0);
    EXPECT_EQ(camera.StopVMR(), 0);

    ASSERT_EQ(camera.StartPreview(&owner), 1);
    ASSERT_EQ(camera.GetResolutions(sizes), 0);
    // Capability order, the second 640 x 480 (another pixel format) once.
    EXPECT_EQ(sizes, (std::vector<SIZE>{{640, 480}, {1280, 720}, {320, 240}, {1024, 768}}));
    ASSERT_EQ(camera.GetCurResolution(size), 1);
    EXPECT_EQ(size, (SIZE{640, 480}));
    EXPECT_EQ(camera.SetWindowPositions({10, 10, 330, 250}), 1);
    EXPECT_EQ(camera.Pause(), 1);
    EXPECT_EQ(camera.Start(&owner), 1);
    EXPECT_EQ(camera.Stop(0), 0);
    EXPECT_EQ(camera.Start(&owner), 1);  // the graph stays built after Stop
    EXPECT_EQ(camera.exit(0), 0);
    EXPECT_EQ(camera.Start(&owner), 0);  // exit dismantled it
    EXPECT_EQ(camera.GetResolutions(sizes = {}), 1);
    // TearDownGraph keeps the graph but removes its video window.
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    camera.TearDownGraph();
    EXPECT_EQ(camera.Start(&owner), 0);
    EXPECT_EQ(camera.Stop(0), 0);
    camera.Init();
    EXPECT_EQ(camera.Stop(0), kE_POINTER);
}

TEST_F(CameraTest, PhotoIsA24BitBitmapWithRowsBottomUp) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    const std::string path = dir / "photo.bmp";
    EXPECT_EQ(camera.TakePhoto(platform::FromUtf8(path).c_str()), 0);
    ASSERT_TRUE(WaitForFile(path, kPhotoWait));
    std::string bmp = testsupport::ReadFile(path);
    ASSERT_EQ(bmp.size(), 921654u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(U32(bmp, 2), 921654u);
    EXPECT_EQ(U32(bmp, 6), 0u);
    EXPECT_EQ(U32(bmp, 10), 54u);
    EXPECT_EQ(U32(bmp, 14), 40u);
    EXPECT_EQ(U32(bmp, 18), 640u);
    EXPECT_EQ(U32(bmp, 22), 480u);
    EXPECT_EQ(U16(bmp, 26), 1);
    EXPECT_EQ(U16(bmp, 28), 24);
    for (size_t at = 30; at < 54; ++at) {
        EXPECT_EQ(bmp[at], 0) << at;
    }
    // The test pattern has colour bars (yellow among them) at the top and none
    // at the bottom: the file's last row is the picture's top row. Pixels are
    // blue, green, red.
    auto has_yellow = [&](int file_row) {
        const size_t base = 54 + size_t(file_row) * 640 * 3;
        for (int x = 0; x < 640; ++x) {
            uint8_t b = bmp[base + 3 * x], g = bmp[base + 3 * x + 1], r = bmp[base + 3 * x + 2];
            if (b < 40 && g > 150 && r > 150) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has_yellow(479));
    EXPECT_FALSE(has_yellow(0));
}

TEST_F(CameraTest, TwoPhotoRequestsBeforeAFrameWriteOneFileAtTheSecondPath) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    ASSERT_EQ(camera.Pause(), 1);  // a paused live source delivers no frame
    const std::string first = dir / "first.bmp";
    const std::string second = dir / "second.bmp";
    camera.TakePhoto(platform::FromUtf8(first).c_str());
    camera.TakePhoto(platform::FromUtf8(second).c_str());
    ASSERT_EQ(camera.Start(&owner), 1);
    ASSERT_TRUE(WaitForFile(second, kPhotoWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct stat st;
    EXPECT_NE(stat(first.c_str(), &st), 0);
    EXPECT_EQ(testsupport::ReadFile(second).size(), 921654u);
}

TEST_F(CameraTest, UnwritablePhotoPathIsSkippedAndThePreviewGoesOn) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    camera.TakePhoto(L"/nonexistent-folder/photo.bmp");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string path = dir / "after.bmp";
    camera.TakePhoto(platform::FromUtf8(path).c_str());
    EXPECT_TRUE(WaitForFile(path, kPhotoWait));
}

TEST_F(CameraTest, SetResolutionSwitchesTheRunningPreview) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    EXPECT_EQ(camera.SetResolution({640, 480}), kE_FAIL);  // the current size
    EXPECT_EQ(camera.SetResolution({320, 240}), 0);
    SIZE size;
    ASSERT_EQ(camera.GetCurResolution(size), 1);
    EXPECT_EQ(size, (SIZE{320, 240}));
    const std::string path = dir / "small.bmp";
    camera.TakePhoto(platform::FromUtf8(path).c_str());
    ASSERT_TRUE(WaitForFile(path, kPhotoWait));
    EXPECT_EQ(testsupport::ReadFile(path).size(), 320u * 240 * 3 + 54);

    // A size the camera does not offer is refused; the preview goes on.
    EXPECT_EQ(camera.SetResolution({333, 222}), 1);
    ASSERT_EQ(camera.GetCurResolution(size), 1);
    EXPECT_EQ(size, (SIZE{320, 240}));
    const std::string again = dir / "again.bmp";
    camera.TakePhoto(platform::FromUtf8(again).c_str());
    EXPECT_TRUE(WaitForFile(again, kPhotoWait));
}

TEST_F(CameraTest, SetResolutionWithoutRunningGraphTakesEffectAtTheNextPreview) {
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    ASSERT_EQ(camera.Stop(0), 0);
    EXPECT_EQ(camera.SetResolution({1280, 720}), 0);
    EXPECT_EQ(camera.Start(&owner), 0);  // the graph was dismantled
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    SIZE size;
    ASSERT_EQ(camera.GetCurResolution(size), 1);
    EXPECT_EQ(size, (SIZE{1280, 720}));
}

TEST_F(CameraTest, ImagePropertiesWithinAndOutsideTheirRanges) {
    CCameraData camera;
    struct Case {
        long property;
        long minimum, maximum, default_value;
    };
    // The test camera's ranges (tests/gst-devices/video_devices.cc).
    for (Case c : {Case{0, 0, 255, 128}, Case{1, 0, 100, 50}, Case{3, 0, 200, 100}}) {
        long mn = -1, mx = -1, df = -1, value = -1;
        camera.GetCameraProperty(c.property, &mn, &mx, &df, &value);
        EXPECT_EQ(mn, c.minimum) << c.property;
        EXPECT_EQ(mx, c.maximum) << c.property;
        EXPECT_EQ(df, c.default_value) << c.property;
        EXPECT_EQ(value, c.default_value) << c.property;

        camera.SetCameraProperty(c.property, int(c.maximum));
        camera.SetCameraProperty(c.property, int(c.maximum + 1));  // ignored
        camera.SetCameraProperty(c.property, int(c.minimum - 1));  // ignored
        camera.GetCameraProperty(c.property, &mn, &mx, &df, &value);
        EXPECT_EQ(value, c.maximum) << c.property;
        camera.SetCameraProperty(c.property, int(c.minimum));
        camera.GetCameraProperty(c.property, &mn, &mx, &df, &value);
        EXPECT_EQ(value, c.minimum) << c.property;
    }
    // Hue and unknown properties: range outputs 0, the value left alone.
    for (long property : {2L, 4L, 99L, -1L}) {
        long mn = -1, mx = -1, df = -1, value = 12345;
        camera.GetCameraProperty(property, &mn, &mx, &df, &value);
        EXPECT_EQ(mn, 0);
        EXPECT_EQ(mx, 0);
        EXPECT_EQ(df, 0);
        EXPECT_EQ(value, 12345);
        camera.SetCameraProperty(property, 1);
    }
}

// A control moves by its own step (zoom 10, focus 5 on the test camera), so
// that a key never looks dead, and never past its range.
TEST_F(CameraTest, CameraControlStepsWithinTheRange) {
    CCameraData camera;
    constexpr long kZoom = visualizer::CameraControl_Zoom;  // 100 .. 400 step 10, at 100
    long mn = 0, mx = 0, step = 0, value = 0;
    ASSERT_EQ(camera.GetCameraControl(kZoom, &mn, &mx, &step, &value), 1);
    EXPECT_EQ((std::vector<long>{mn, mx, step, value}), (std::vector<long>{100, 400, 10, 100}));
    EXPECT_EQ(camera.SetCameraControl(kZoom, 1), 1);   // 110
    EXPECT_EQ(camera.SetCameraControl(kZoom, -1), 0);  // 100: a further step leaves the range
    EXPECT_EQ(camera.SetCameraControl(kZoom, -1), 0);  // refused below the minimum
    camera.GetCameraControl(kZoom, nullptr, nullptr, nullptr, &value);
    EXPECT_EQ(value, 100);
    int steps = 0;
    while (camera.SetCameraControl(kZoom, 1) == 1) {
        ++steps;
    }
    // From 100 up: the 29 steps to 390 answer 1, the step to 400 answers 0.
    EXPECT_EQ(steps, 29);
    EXPECT_EQ(camera.SetCameraControl(kZoom, 1), 0);   // at the maximum: stays
    EXPECT_EQ(camera.SetCameraControl(kZoom, -1), 1);  // 390
    EXPECT_EQ(camera.SetCameraControl(kZoom, 0), 1);   // 0 counts as down: 380
    camera.GetCameraControl(kZoom, nullptr, nullptr, nullptr, &value);
    EXPECT_EQ(value, 380);
    EXPECT_EQ(camera.SetCameraControl(visualizer::CameraControl_Roll, 1), 0);  // none
    EXPECT_EQ(camera.GetCameraControl(visualizer::CameraControl_Roll, &mn, &mx, &step, &value), 0);
    EXPECT_EQ(camera.SetCameraControl(42, 1), 0);
}

// Focus and exposure are under the camera's automatic mode at first: a step
// switches it off before it sets the value, or the camera would ignore it.
TEST_F(CameraTest, CameraControlStepSwitchesAutomaticModeOff) {
    CCameraData camera;
    long value = -1;
    ASSERT_EQ(camera.SetCameraControl(visualizer::CameraControl_Focus, 1), 1);
    camera.GetCameraControl(visualizer::CameraControl_Focus, nullptr, nullptr, nullptr, &value);
    EXPECT_EQ(value, 5);  // 0 + its step of 5
    ASSERT_EQ(camera.SetCameraControl(visualizer::CameraControl_Exposure, -1), 1);
    camera.GetCameraControl(visualizer::CameraControl_Exposure, nullptr, nullptr, nullptr, &value);
    EXPECT_EQ(value, -7);
}

}  // namespace
