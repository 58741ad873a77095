// camera-viewer under a private Xvfb with the test cameras.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

// Xlib last: its macros clash with ordinary names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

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
    EXPECT_NE(r.out.find("zoom: 110 (100..400, step 10)"), std::string::npos) << r.out;
    // The keys arrive at once: the first photo is taken by whichever frame
    // comes first (800 x 600, or 640 x 480 after the switch); the second is
    // asked for once the first is written, surely after the switch.
    auto first = std::filesystem::file_size(dir / "photo-1.bmp");
    EXPECT_TRUE(first == 800u * 600 * 3 + 54 || first == 640u * 480 * 3 + 54) << first;
    EXPECT_EQ(std::filesystem::file_size(dir / "photo-2.bmp"), 640u * 480 * 3 + 54);
}

// The viewer with its standard input kept open: keys are written while it
// runs, and what it says is read as it says it.
class LiveViewer {
  public:
    explicit LiveViewer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~LiveViewer() {
        close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    void Keys(const std::string& keys) {
        ASSERT_EQ(write(in_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // Reads what the viewer says until `marker` appears or `seconds` pass.
    bool Says(const std::string& marker, int seconds = 10) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (said_.find(marker) == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(out_, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                said_.append(buf, size_t(n));
            }
        }
        return said_.find(marker) != std::string::npos;
    }
    const std::string& Said() const { return said_; }
    int Quit() {
        Keys("q\n");
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string said_;
};

// The title of the viewer's window, as the window manager shows it.
std::string ViewerTitle() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return {};
    }
    std::string title;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && title.empty(); ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name != nullptr) {
                if (std::string(name).rfind("camera-viewer", 0) == 0) {
                    title = name;
                }
                XFree(name);
            }
        }
        XFree(children);
    }
    XCloseDisplay(display);
    return title;
}

// Two keys in one write are both handled at once: none waits in a buffer
// for the next input.
TEST(CameraViewer, KeysWrittenTogetherAreAllHandled) {
    camtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.Running());
    testsupport::TempDir dir;
    LiveViewer viewer({CAMERA_VIEWER, "--output", dir.path()});
    ASSERT_TRUE(viewer.Says("showing")) << viewer.Said();
    viewer.Keys("p\np\n");
    EXPECT_TRUE(viewer.Says("photo saved: " + (dir / "photo-2.bmp"))) << viewer.Said();
    EXPECT_EQ(viewer.Quit(), 0);
}

// While the camera is lost the viewer says at once that a recording or a
// photo did not happen, in its output and in its window's title.
TEST(CameraViewer, TellsAtOnceWhatDidNotHappen) {
    camtest::Xvfb xvfb;
    ASSERT_TRUE(xvfb.Running());
    testsupport::TempDir dir;
    const std::string flag = dir / "unplug";
    setenv("TABULO_TEST_CAMERA_UNPLUG", flag.c_str(), 1);
    LiveViewer viewer({CAMERA_VIEWER, "--output", dir.path()});
    ASSERT_TRUE(viewer.Says("showing")) << viewer.Said();
    std::ofstream(flag).put('\n');
    ASSERT_TRUE(viewer.Says("the camera was lost")) << viewer.Said();
    EXPECT_NE(ViewerTitle().find("camera lost"), std::string::npos) << ViewerTitle();

    viewer.Keys("r\np\n");
    EXPECT_TRUE(viewer.Says("photo not taken: the camera is lost", 3)) << viewer.Said();
    EXPECT_NE(viewer.Said().find("cannot record: the camera is lost"), std::string::npos)
        << viewer.Said();
    EXPECT_EQ(viewer.Said().find("recording:"), std::string::npos) << viewer.Said();

    // Out long enough for the device monitor to see it gone (the test devices
    // are looked at every 50 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::remove(flag.c_str());
    EXPECT_TRUE(viewer.Says("the camera is back")) << viewer.Said();
    viewer.Keys("r\n");
    ASSERT_TRUE(viewer.Says("recording: ")) << viewer.Said();
    EXPECT_NE(ViewerTitle().find("recording"), std::string::npos) << ViewerTitle();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    viewer.Keys("r\n");
    EXPECT_TRUE(viewer.Says("recording saved: " + (dir / "recording-1.wmv"))) << viewer.Said();
    EXPECT_GT(std::filesystem::file_size(dir / "recording-1.wmv"), 1000u);
    EXPECT_EQ(viewer.Quit(), 0);
    unsetenv("TABULO_TEST_CAMERA_UNPLUG");
}

TEST(CameraViewer, WithoutDisplayItSaysSo) {
    unsetenv("DISPLAY");
    auto r = e2e::Run({CAMERA_VIEWER});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open the X display"), std::string::npos) << r.err;
}

}  // namespace
