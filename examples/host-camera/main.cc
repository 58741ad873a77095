// A host that shows the first camera in a window of its own and follows the
// camera's events until the camera is lost (or a minute has passed). It needs
// an X display (DISPLAY).
//
//   host_camera [PHOTO.bmp]    with a path, a photo of the first frame too
#include <platform/message_window.h>
#include <platform/text.h>
#include <poll.h>
#include <visualizer/CameraData.h>

#include <cstdio>
#include <string>
#include <vector>

// Xlib last: its macros (None, Status, ...) clash with other headers' names.
#include <X11/Xlib.h>

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0x204060);
    XMapWindow(display, window);
    XSync(display, False);

    platform::MessageWindow owner(window);  // graph events arrive here as 0x401
    int status = 1;
    {
        CCameraData camera;  // lists the cameras; the first is the current one
        std::vector<std::wstring> names;
        camera.GetDeviceList(names);
        if (names.empty()) {
            std::fprintf(stderr, "no camera\n");
            return 1;
        }
        std::printf("camera: %s\n", platform::ToUtf8(names[0]).c_str());
        if (camera.StartPreview(&owner) != 1) {
            std::fprintf(stderr, "the preview did not start\n");
            return 1;
        }
        camera.SetWindowPositions({0, 0, 640, 480});
        if (argc > 1) {  // written by the next frame; a host looks for the file
            camera.TakePhoto(platform::FromUtf8(argv[1]).c_str());
        }
        std::printf("previewing in window 0x%lx\n", window);
        std::fflush(stdout);

        // The host's event loop: the window's descriptor is readable while
        // messages wait; each message 0x401 stands for one graph event.
        pollfd ready{owner.EventFd(), POLLIN, 0};
        bool lost = false;
        while (!lost && poll(&ready, 1, 60000) > 0) {
            while (auto message = owner.Peek()) {
                long code = 0, param1 = 0, param2 = 0;
                if (message->message != visualizer::kWM_GRAPHNOTIFY ||
                    camera.GetEvent(&code, &param1, &param2) != 1) {
                    continue;
                }
                std::printf("camera event 0x%lx %ld\n", code, param2);
                // The camera went (param2 0), or is back (1: the preview runs
                // again by itself).
                lost = lost || (code == visualizer::kEC_DEVICE_LOST && param2 == 0);
            }
        }
        if (lost) {
            std::printf("camera lost\n");
            status = 0;
        }
        camera.exit(1);  // stop and dismantle the graph
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return status;
}
