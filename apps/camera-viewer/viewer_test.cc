// camera-viewer under a private Xvfb with the test cameras.
#include <gtest/gtest.h>

#include <filesystem>

#include "camera_fixture.h"
#include "xvfb.h"

#ifndef CAMERA_VIEWER
#error "CAMERA_VIEWER must name the program under test"
#endif

namespace {

TEST(CameraViewer, ListsTheCameras) {
    auto r = e2e::Run({CAMERA_VIEWER, "--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0: Tabulo Test Camera\n1: Tabulo Document Camera\n");
}

TEST(CameraViewer, UsageErrorsExitWithTwo) {
    for (auto args : {std::vector<std::string>{CAMERA_VIEWER, "--device", "x"},
                      std::vector<std::string>{CAMERA_VIEWER, "--bogus"},
                      std::vector<std::string>{CAMERA_VIEWER, "extra"}}) {
        auto r = e2e::Run(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
}

TEST(CameraViewer, KeysTakePhotosAndChangeSettings) {
    camtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.Running());
    testsupport::TempDir dir;
    const std::string keys = "p\ns\n+\nz\np\nq\n";
    auto r = e2e::Run({CAMERA_VIEWER, "--output", dir.path(), "--device", "1"}, "", &keys);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("showing Tabulo Document Camera"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("size: 640x480"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("brightness: 138 (0..255)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("zoom in"), std::string::npos) << r.out;
    // The keys arrive at once: the first photo is taken by whichever frame
    // comes first (800 x 600, or 640 x 480 after the switch); the second is
    // surely after it.
    auto first = std::filesystem::file_size(dir / "photo-1.bmp");
    EXPECT_TRUE(first == 800u * 600 * 3 + 54 || first == 640u * 480 * 3 + 54) << first;
    EXPECT_EQ(std::filesystem::file_size(dir / "photo-2.bmp"), 640u * 480 * 3 + 54);
}

TEST(CameraViewer, WithoutDisplayItSaysSo) {
    unsetenv("DISPLAY");
    auto r = e2e::Run({CAMERA_VIEWER});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open the X display"), std::string::npos) << r.err;
}

}  // namespace
