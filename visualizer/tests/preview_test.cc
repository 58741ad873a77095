// The preview drawn into the owner's X11 window under Xvfb: screenshots show
// the test pattern inside the stored rectangle and the owner's own
// background outside it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "camera_fixture.h"
#include "xvfb.h"

// Xlib last: its macros (None, Bool, Status) clash with GoogleTest's names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

using visualizer::CRect;

constexpr unsigned long kBackground = 0x204060;

class PreviewTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { xvfb_ = new camtest::Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(xvfb_->Running());
        display_ = XOpenDisplay(xvfb_->Display().c_str());
        ASSERT_NE(display_, nullptr);
        window_ = MakeWindow(640, 480);
    }
    void TearDown() override {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }

    Window MakeWindow(int width, int height) {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height,
                                       0, 0, kBackground);
        XMapWindow(display_, w);
        XSync(display_, False);
        return w;
    }

    // The window's pixels, children included.
    struct Shot {
        XImage* image = nullptr;
        ~Shot() {
            if (image != nullptr) {
                XDestroyImage(image);
            }
        }
        unsigned long At(int x, int y) const { return XGetPixel(image, x, y) & 0xFFFFFF; }
    };

    // Counts the pixels of a row segment that are neither background nor
    // black: the picture's colours.
    static int Colourful(const Shot& shot, int y, int x0, int x1) {
        int n = 0;
        for (int x = x0; x < x1; ++x) {
            unsigned long p = shot.At(x, y);
            n += p != kBackground && p != 0;
        }
        return n;
    }

    // Waits until `check` holds for a screenshot of `w` (the sink draws on its
    // own thread).
    bool WaitForPicture(Window w, int width, int height,
                        const std::function<bool(const Shot&)>& check) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            Shot shot;
            shot.image = XGetImage(display_, w, 0, 0, width, height, AllPlanes, ZPixmap);
            if (shot.image != nullptr && check(shot)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static inline camtest::Xvfb* xvfb_ = nullptr;
    Display* display_ = nullptr;
    Window window_ = 0;
};

TEST_F(PreviewTest, PictureFillsTheRectangleAndNothingElse) {
    platform::MessageWindow owner(window_);
    CCameraData camera;
    ASSERT_EQ(camera.StartPreview(&owner), 1);
    const CRect rect{100, 50, 420, 290};
    ASSERT_EQ(camera.SetWindowPositions(rect), 1);
    auto inside_only = [&](const Shot& s) {
        const int y = (rect.top + rect.bottom) / 2;
        return Colourful(s, y, rect.left, rect.right) > rect.Width() * 9 / 10 &&
               Colourful(s, y, 0, rect.left - 1) == 0 &&
               Colourful(s, y, rect.right + 1, 640) == 0 &&
               Colourful(s, rect.top - 2, 0, 640) == 0 &&
               Colourful(s, rect.bottom + 1, 0, 640) == 0;
    };
    EXPECT_TRUE(WaitForPicture(window_, 640, 480, inside_only));

    // Moved: the picture follows and the old place shows the owner again.
    const CRect moved{300, 200, 620, 440};
    ASSERT_EQ(camera.SetWindowPositions(moved), 1);
    auto moved_only = [&](const Shot& s) {
        return Colourful(s, 320, moved.left, moved.right) > moved.Width() * 9 / 10 &&
               Colourful(s, 100, 0, 640) == 0 && Colourful(s, 320, 0, moved.left - 1) == 0;
    };
    EXPECT_TRUE(WaitForPicture(window_, 640, 480, moved_only));
    EXPECT_EQ(camera.exit(0), 0);
}

TEST_F(PreviewTest, SecondRenderPathDrawsIntoItsOwnWindow) {
    platform::MessageWindow owner(window_);
    Window other = MakeWindow(400, 300);
    platform::MessageWindow second(other);
    CCameraData camera;
    EXPECT_EQ(camera.SetVMRWindow(&second, {0, 0, 200, 150}), 0);  // no graph yet
    ASSERT_EQ(camera.CreatePreviewGraph(), 1);
    platform::MessageWindow headless;
    EXPECT_EQ(camera.SetVMRWindow(&headless, {0, 0, 200, 150}), 0);  // no native window
    const CRect rect{20, 30, 220, 180};
    ASSERT_EQ(camera.SetVMRWindow(&second, rect), 1);
    ASSERT_EQ(camera.StartVMR(), 1);
    auto drawn = [&](const Shot& s) {
        return Colourful(s, 100, rect.left, rect.right) > rect.Width() * 9 / 10 &&
               Colourful(s, 100, rect.right + 1, 400) == 0 && Colourful(s, 10, 0, 400) == 0;
    };
    EXPECT_TRUE(WaitForPicture(other, 400, 300, drawn));
    EXPECT_EQ(camera.StopVMR(), 1);
}

}  // namespace
