// camera-viewer: shows a camera in an X11 window, for a person to try the
// camera library. Keys (in the window, or one per line on standard input):
//
//   p      take a photo (photo-N.bmp in the output folder)
//   r      start / stop recording (recording-N.wmv, video with sound)
//   s      next picture size
//   + -    brightness up / down
//   z Z    zoom in / out
//   q Esc  quit
//
// --list prints the cameras and exits.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "platform/message_window.h"
#include "platform/text.h"
#include "visualizer/CameraData.h"

// Xlib last: its macros clash with ordinary names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

namespace {

const cli::Option kOptions[] = {
    {"list", 'l', nullptr, "list the cameras and exit"},
    {"device", 'd', "N", "camera to show (index from --list; default 0)"},
    {"output", 'o', "DIR", "folder for photos and recordings (default: current folder)"},
    {"width", 0, "PX", "window width (default 800)"},
    {"height", 0, "PX", "window height (default 600)"},
};

const cli::Program kProgram{
    "camera-viewer", "[--list] [--device N] [--output DIR]",
    "Shows a camera in an X11 window. Keys, in the window or one per line on\n"
    "standard input: p photo, r start/stop recording, s next size,\n"
    "+/- brightness, z/Z zoom, q quit.",
    kOptions};

using visualizer::SIZE;

struct Viewer {
    CCameraData camera;
    platform::MessageWindow* owner = nullptr;
    std::string output;
    int photos = 0;
    int recordings = 0;
    bool recording = false;
    std::string recording_path;
    std::vector<std::string> pending_photos;

    std::string NextName(const char* stem, const char* ext, int& counter) {
        for (;;) {
            std::string path = output + "/" + stem + "-" + std::to_string(++counter) + ext;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                return path;
            }
        }
    }

    void Photo() {
        std::string path = NextName("photo", ".bmp", photos);
        camera.TakePhoto(platform::FromUtf8(path).c_str());
        pending_photos.push_back(path);
    }

    // Reports photos that have reached their place.
    void CheckPhotos() {
        for (auto it = pending_photos.begin(); it != pending_photos.end();) {
            struct stat st;
            if (stat(it->c_str(), &st) == 0) {
                std::printf("photo saved: %s\n", it->c_str());
                it = pending_photos.erase(it);
            } else {
                ++it;
            }
        }
        std::fflush(stdout);
    }

    void Record() {
        if (!recording) {
            recording_path = NextName("recording", ".wmv", recordings);
            if (camera.StartCapture(platform::FromUtf8(recording_path)) == 1) {
                recording = true;
                std::printf("recording: %s\n", recording_path.c_str());
            } else {
                std::printf("cannot record to %s\n", recording_path.c_str());
            }
        } else {
            recording = false;
            int preview = camera.StopCapture();
            std::printf("recording saved: %s%s\n", recording_path.c_str(),
                        preview == 1 ? "" : " (preview could not restart)");
        }
        std::fflush(stdout);
    }

    void NextSize() {
        std::vector<SIZE> sizes;
        SIZE current;
        if (camera.GetResolutions(sizes) != 0 || camera.GetCurResolution(current) == 0) {
            return;
        }
        size_t at = 0;
        while (at < sizes.size() && !(sizes[at] == current)) {
            ++at;
        }
        SIZE next = sizes[(at + 1) % sizes.size()];
        long result = camera.SetResolution(next);
        if (result == 0) {
            std::printf("size: %dx%d\n", next.cx, next.cy);
        } else if (result == visualizer::kE_POINTER) {
            std::printf("size: not while recording\n");
        } else {
            std::printf("size: %dx%d refused\n", next.cx, next.cy);
        }
        std::fflush(stdout);
    }

    void Brightness(int delta) {
        long mn = 0, mx = 0, df = 0, value = 0;
        camera.GetCameraProperty(visualizer::VideoProcAmp_Brightness, &mn, &mx, &df, &value);
        if (mn == mx) {
            std::printf("brightness: not offered by this camera\n");
        } else {
            camera.SetCameraProperty(visualizer::VideoProcAmp_Brightness, int(value + delta));
            camera.GetCameraProperty(visualizer::VideoProcAmp_Brightness, &mn, &mx, &df, &value);
            std::printf("brightness: %ld (%ld..%ld)\n", value, mn, mx);
        }
        std::fflush(stdout);
    }

    void Zoom(int direction) {
        int more = camera.SetCameraControl(visualizer::CameraControl_Zoom, direction);
        std::printf("zoom %s%s\n", direction > 0 ? "in" : "out", more ? "" : " (at the end)");
        std::fflush(stdout);
    }

    // False for quit.
    bool Key(char key) {
        switch (key) {
            case 'p':
                Photo();
                break;
            case 'r':
                Record();
                break;
            case 's':
                NextSize();
                break;
            case '+':
                Brightness(+10);
                break;
            case '-':
                Brightness(-10);
                break;
            case 'z':
                Zoom(+1);
                break;
            case 'Z':
                Zoom(-1);
                break;
            case 'q':
                return false;
            default:
                break;
        }
        return true;
    }

    void Events() {
        long code = 0;
        while (camera.GetEvent(&code) == 1) {
            if (code == visualizer::kEC_DEVICE_LOST) {
                std::printf("the camera was lost\n");
            } else if (code == visualizer::kEC_ERRORABORT) {
                std::printf("the camera graph stopped on an error\n");
            }
        }
        std::fflush(stdout);
    }

    // Before quitting: the recording is finished, pending photos written.
    void Finish() {
        if (recording) {
            Record();
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!pending_photos.empty() && std::chrono::steady_clock::now() < until) {
            CheckPhotos();
            usleep(20000);
        }
        for (const auto& path : pending_photos) {
            std::printf("photo not written: %s\n", path.c_str());
        }
        camera.exit(1);
    }
};

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    if (int code = cli::Parse(kProgram, argc, argv, args); code >= 0) {
        return code;
    }
    if (!args.Positional().empty()) {
        return cli::UsageError(kProgram, "unexpected argument '" + args.Positional()[0] + "'");
    }
    auto device = cli::ParseInteger(args.ValueOr("device", "0"), 0, 9);
    auto width = cli::ParseInteger(args.ValueOr("width", "800"), 64, 8192);
    auto height = cli::ParseInteger(args.ValueOr("height", "600"), 48, 8192);
    if (!device || !width || !height) {
        return cli::UsageError(kProgram, "--device takes 0..9, --width and --height a size");
    }

    Viewer viewer;
    std::vector<std::wstring> names;
    viewer.camera.GetDeviceList(names);
    if (args.Has("list")) {
        for (size_t i = 0; i < names.size(); ++i) {
            std::printf("%zu: %s\n", i, platform::ToUtf8(names[i]).c_str());
        }
        if (names.empty()) {
            std::printf("no camera found\n");
        }
        return 0;
    }
    if (names.empty()) {
        std::fprintf(stderr, "camera-viewer: no camera found\n");
        return 1;
    }
    if (*device >= static_cast<long long>(names.size())) {
        std::fprintf(stderr, "camera-viewer: no camera %lld (there are %zu; see --list)\n", *device,
                     names.size());
        return 2;
    }
    viewer.output = args.ValueOr("output", ".");
    struct stat st;
    if (stat(viewer.output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "camera-viewer: %s is not a folder\n", viewer.output.c_str());
        return 1;
    }

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "camera-viewer: cannot open the X display (is DISPLAY set?)\n");
        return 1;
    }
    Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, unsigned(*width),
                            unsigned(*height), 0, 0, BlackPixel(display, DefaultScreen(display)));
    XStoreName(display, window, "camera-viewer");
    Atom close_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &close_atom, 1);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window);
    XSync(display, False);

    platform::MessageWindow owner(window);
    viewer.owner = &owner;
    // The first camera starts in the window; another one is switched to from
    // there, so that it starts in the same window.
    bool started = viewer.camera.StartPreview(&owner) == 1;
    if (started && *device != 0) {
        started = viewer.camera.SetDevice(int(*device)) == 0;
    }
    if (!started) {
        std::fprintf(stderr, "camera-viewer: cannot start %s\n",
                     platform::ToUtf8(names[*device]).c_str());
        XCloseDisplay(display);
        return 1;
    }
    viewer.camera.SetWindowPositions({0, 0, int(*width), int(*height)});
    std::printf("showing %s; keys: p photo, r record, s size, +/- brightness, z/Z zoom, q quit\n",
                platform::ToUtf8(names[*device]).c_str());
    std::fflush(stdout);

    bool stdin_open = true;
    bool running = true;
    while (running) {
        pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0},
                         {owner.EventFd(), POLLIN, 0},
                         {stdin_open ? 0 : -1, POLLIN, 0}};
        poll(fds, 3, 100);
        while (running && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress) {
                char text[8] = {};
                KeySym sym = 0;
                XLookupString(&event.xkey, text, sizeof text - 1, &sym, nullptr);
                running = sym != XK_Escape && viewer.Key(text[0]);
            } else if (event.type == ConfigureNotify) {
                viewer.camera.SetWindowPositions(
                    {0, 0, event.xconfigure.width, event.xconfigure.height});
            } else if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == close_atom) {
                running = false;
            }
        }
        while (owner.Peek()) {
            viewer.Events();
        }
        if (running && stdin_open && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            char line[64];
            if (fgets(line, sizeof line, stdin) == nullptr) {
                stdin_open = false;  // a closed input leaves the window's keys
            } else if (line[0] != '\n') {
                running = viewer.Key(line[0]);
            }
        }
        viewer.CheckPhotos();
    }
    viewer.Finish();
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
