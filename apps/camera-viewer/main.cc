// camera-viewer: shows a camera in an X11 window, for a person to try the
// camera library. Keys (in the window, or one per line on standard input):
//
//   p      take a photo (photo-N.bmp in the output folder)
//   r      start / stop recording (recording-N.wmv, video with sound)
//   s      next picture size
//   + -    brightness up / down
//   z Z    zoom in / out
//   f F    focus nearer / farther
//   q Esc  quit
//
// --list prints the cameras and exits. The window's title and its bottom
// line show the state (the camera, recording, a lost camera, the last photo);
// whatever did not happen is said at once.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Shows one camera in an X11 window and turns key presses into camera calls. main checks the
// options, opens the window and starts the preview, then loops over poll on the X connection, the
// owner window's event descriptor and standard input. Keys from both sources end in Viewer::Key,
// and their outcome goes through Say to standard output and the status line. Photos finish later:
// Photo queues them and CheckPhotos, run on each turn of the loop, reports them. Camera events
// change the same state as the keys (lost, recording, pending_photos), so both run on this one
// thread, and Finish settles what is outstanding before the window goes.
const cli::Option kOptions[] = {
    {"list", 'l', nullptr, "list the cameras and exit"},
    {"device", 'd', "N", "camera to show (index from --list; default 0)"},
    {"output", 'o', "DIR", "folder for photos and recordings (default: current folder)"},
    {"width", 0, "PX", "window width (default 800)"},
    {"height", 0, "PX", "window height (default 600)"},
};

// The keys are written out by hand here, in the greeting that main prints and in Viewer::Key, so a
// new key has to be added in all three places.
const cli::Program kProgram{
    "camera-viewer", "[--list] [--device N] [--output DIR]",
    "Shows a camera in an X11 window. Keys, in the window or one per line on\n"
    "standard input: p photo, r start/stop recording, s next size,\n"
    "+/- brightness, z/Z zoom, f/F focus, q quit.",
    kOptions};

using visualizer::SIZE;

// Height of the status line at the bottom of the window.
constexpr int kStatusHeight = 18;
// How long a photo may take before the viewer says it was not written.
constexpr auto kPhotoWait = std::chrono::seconds(3);

// Holds the camera and the state that keys, camera events and drawing share. The display and
// window belong to main, which fills them in after opening them and closes them after Finish.
struct Viewer {
    CCameraData camera;
    platform::MessageWindow* owner = nullptr;
    Display* display = nullptr;
    Window window = 0;
    std::string camera_name;
    std::string output;
    // The last number tried, not the number of photos written: NextName raises it before each
    // attempt, so the first name tried ends in 1.
    int photos = 0;
    int recordings = 0;
    // True from a successful StartCapture until Record stops it or Events sees the camera lost.
    // Record uses it to decide whether the key starts or stops.
    bool recording = false;
    // Changed in Events alone. While it is true, Photo and Record refuse with a message instead of
    // calling the camera.
    bool lost = false;
    std::string recording_path;
    std::string last_news;  // the status line's last message
    struct PendingPhoto {
        std::string path;
        // Stays at its default value while the photo waits behind others; RequestFront sets it
        // when the camera is really asked.
        std::chrono::steady_clock::time_point deadline;
    };
    // Photos in the order of the key presses. The front one is the one the camera has been asked
    // for, and the rest have not reached the camera yet.
    std::vector<PendingPhoto> pending_photos;

    // Says `text` on standard output and in the window's status line.
    void Say(const std::string& text) {
        std::printf("%s\n", text.c_str());
        // Standard output is fully buffered when it is a pipe, so without the flush a program
        // reading it would see the messages late.
        std::fflush(stdout);
        last_news = text;
        ShowState();
    }

    // The window's title and bottom line follow the state.
    void ShowState() {
        if (display == nullptr) {
            return;
        }
        // A loss outranks a recording: Events sets lost while recording may still be true, and
        // messages printed in between must already show "camera lost".
        std::string state = lost        ? "camera lost"
                            : recording ? "recording " + recording_path
                                        : "live";
        std::string title = "camera-viewer: " + camera_name + " (" + state + ")";
        XStoreName(display, window, title.c_str());
        XWindowAttributes attributes;
        // The size is asked for each time because the window can be resized. With a height of 600
        // the strip starts at row 582.
        if (XGetWindowAttributes(display, window, &attributes)) {
            GC gc = DefaultGC(display, DefaultScreen(display));
            const int top = attributes.height - kStatusHeight;
            // The strip is filled first because XDrawString paints just the strokes of the
            // letters; the previous message would otherwise show through.
            XSetForeground(display, gc, BlackPixel(display, DefaultScreen(display)));
            XFillRectangle(display, window, gc, 0, top, unsigned(attributes.width), kStatusHeight);
            XSetForeground(
                display, gc,
                lost || recording ? 0xFF4040 : WhitePixel(display, DefaultScreen(display)));
            std::string line = state + (last_news.empty() ? "" : "  |  " + last_news);
            // The y coordinate is the baseline of the text, 5 pixels above the bottom edge: 582 +
            // 18 - 5 = 595 in a window 600 high.
            XDrawString(display, window, gc, 4, top + kStatusHeight - 5, line.c_str(),
                        int(line.size()));
        }
        // Xlib buffers drawing requests, so this sends them now instead of at some later Xlib
        // call.
        XFlush(display);
    }

    // Returns the first numbered name in the output folder that is not taken, so files of earlier
    // runs are kept: with photo-1.bmp and photo-2.bmp present, a new run starts at photo-3.bmp.
    // The counter moves on even if nothing is written afterwards, so two photos waiting at the
    // same time never share a name.
    std::string NextName(const char* stem, const char* ext, int& counter) {
        for (;;) {
            std::string path = output + (output.ends_with('/') ? "" : "/") + stem + "-" +
                               std::to_string(++counter) + ext;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                return path;
            }
        }
    }

    void Photo() {
        if (lost) {
            Say("photo not taken: the camera is lost");
            return;
        }
        // One request at a time: the camera writes a pending photo with the
        // next frame, and a second request before it would replace the first.
        pending_photos.push_back({NextName("photo", ".bmp", photos), {}});
        // A size of 1 means that no request was outstanding, so this photo is asked for now.
        // Otherwise CheckPhotos asks for it when those before it are done.
        if (pending_photos.size() == 1) {
            RequestFront();
        }
    }

    // Needs a non-empty queue. The time limit starts with the request and not with the key press,
    // so each queued photo gets its full 3 seconds: three photos without any picture are given up
    // after about 3, 6 and 9 seconds.
    void RequestFront() {
        PendingPhoto& next = pending_photos.front();
        next.deadline = std::chrono::steady_clock::now() + kPhotoWait;
        camera.TakePhoto(platform::FromUtf8(next.path).c_str());
    }

    // Reports the photo asked for once it reached its place, or once it did
    // not in time (the request is then withdrawn: an empty path writes
    // nothing), and asks for the next.
    void CheckPhotos() {
        while (!pending_photos.empty()) {
            PendingPhoto& front = pending_photos.front();
            struct stat st;
            // The file's presence is the sign of success, which works because NextName chose a
            // path that did not exist. It is tested before the deadline, so a photo that arrived
            // late but before this check still counts as saved.
            if (stat(front.path.c_str(), &st) == 0) {
                Say("photo saved: " + front.path);
            } else if (std::chrono::steady_clock::now() >= front.deadline) {
                camera.TakePhoto(L"");
                Say("photo not written: " + front.path + " (no picture from the camera)");
            } else {
                return;
            }
            // Done after the messages, because front refers into the vector and is invalid once
            // the element is erased.
            pending_photos.erase(pending_photos.begin());
            if (!pending_photos.empty()) {
                RequestFront();
            }
        }
    }

    // Starts or stops, depending on the recording flag. A start that fails leaves the flag false
    // but has used up its number, so the next attempt after recording-1 is recording-2.
    void Record() {
        if (!recording) {
            if (lost) {
                Say("cannot record: the camera is lost");
                return;
            }
            recording_path = NextName("recording", ".wmv", recordings);
            if (camera.StartCapture(platform::FromUtf8(recording_path)) == 1) {
                recording = true;
                Say("recording: " + recording_path);
            } else {
                Say("cannot record to " + recording_path);
            }
        } else {
            // Cleared before any message is printed, so that the title and status line no longer
            // show a recording when the result is announced.
            recording = false;
            // The result tells whether the preview came back, not whether a video was written;
            // that is judged by the file itself, which must exist and not be empty.
            int preview = camera.StopCapture();
            struct stat st;
            if (stat(recording_path.c_str(), &st) == 0 && st.st_size > 0) {
                Say("recording saved: " + recording_path +
                    (preview == 1 ? "" : " (preview could not restart)"));
            } else {
                Say("recording not saved: nothing was recorded");
            }
        }
    }

    void NextSize() {
        std::vector<SIZE> sizes;
        SIZE current;
        // The two calls report success in opposite ways: 0 is success for GetResolutions and
        // failure for GetCurResolution.
        if (camera.GetResolutions(sizes) != 0 || camera.GetCurResolution(current) == 0) {
            Say("size: not known yet");
            return;
        }
        size_t at = 0;
        while (at < sizes.size() && !(sizes[at] == current)) {
            ++at;
        }
        // Steps to the following size and wraps round: with three sizes, index 2 leads to (2 + 1)
        // % 3 = 0.
        SIZE next = sizes[(at + 1) % sizes.size()];
        long result = camera.SetResolution(next);
        char text[64];
        // Zero is success. kE_POINTER is the answer reported as a recording in progress, and any
        // other value as a refusal of this size.
        if (result == 0) {
            std::snprintf(text, sizeof text, "size: %dx%d", next.cx, next.cy);
        } else if (result == visualizer::kE_POINTER) {
            std::snprintf(text, sizeof text, "size: not while recording");
        } else {
            std::snprintf(text, sizeof text, "size: %dx%d refused", next.cx, next.cy);
        }
        Say(text);
    }

    void Brightness(int delta) {
        long mn = 0, mx = 0, df = 0, value = 0;
        camera.GetCameraProperty(visualizer::VideoProcAmp_Brightness, &mn, &mx, &df, &value);
        // An empty range means there is nothing to adjust. The variables start at zero, so a call
        // that fills in nothing ends here too.
        if (mn == mx) {
            Say("brightness: not offered by this camera");
            return;
        }
        // The sum is not limited to the range here: at 250 of 0..255, plus asks for 260. The value
        // is read again afterwards so that the message shows what the camera reports and not what
        // was asked for.
        camera.SetCameraProperty(visualizer::VideoProcAmp_Brightness, int(value + delta));
        camera.GetCameraProperty(visualizer::VideoProcAmp_Brightness, &mn, &mx, &df, &value);
        char text[96];
        std::snprintf(text, sizeof text, "brightness: %ld (%ld..%ld)", value, mn, mx);
        Say(text);
    }

    void Control(long property, const char* name, int direction) {
        // Only the direction is passed; the size of the step is the camera's affair. A result of 0
        // is shown as having reached the end, but the reading below decides first whether the
        // control is offered at all.
        int more = camera.SetCameraControl(property, direction);
        long mn = 0, mx = 0, step = 0, value = 0;
        char text[128];
        if (camera.GetCameraControl(property, &mn, &mx, &step, &value) == 1) {
            std::snprintf(text, sizeof text, "%s: %ld (%ld..%ld, step %ld)%s", name, value, mn, mx,
                          step, more ? "" : " at the end");
        } else {
            std::snprintf(text, sizeof text, "%s: not offered by this camera", name);
        }
        Say(text);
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
                Control(visualizer::CameraControl_Zoom, "zoom", +1);
                break;
            case 'Z':
                Control(visualizer::CameraControl_Zoom, "zoom", -1);
                break;
            case 'f':
                Control(visualizer::CameraControl_Focus, "focus", +1);
                break;
            case 'F':
                Control(visualizer::CameraControl_Focus, "focus", -1);
                break;
            case 'q':
                return false;
            // Unknown keys are ignored. A key without a character, such as Shift alone, arrives
            // here as a zero character.
            default:
                break;
        }
        return true;
    }

    // Takes all waiting camera events in one call. For a lost device, a second parameter of 0
    // means it went away and any other value that it came back.
    void Events() {
        long code = 0, param1 = 0, param2 = 0;
        while (camera.GetEvent(&code, &param1, &param2) == 1) {
            if (code == visualizer::kEC_DEVICE_LOST && param2 == 0) {
                lost = true;
                for (const auto& photo : pending_photos) {
                    Say("photo not taken: the camera is lost (" + photo.path + ")");
                }
                if (!pending_photos.empty()) {
                    pending_photos.clear();
                    // Withdraws the front request, which the camera would otherwise still carry
                    // out with its next frame, although the photo was just reported as not taken.
                    camera.TakePhoto(L"");
                }
                if (recording) {
                    recording = false;  // finished with what was recorded
                    Say("the camera was lost; the recording is kept: " + recording_path);
                } else {
                    Say("the camera was lost");
                }
            } else if (code == visualizer::kEC_DEVICE_LOST) {
                // Nothing is resumed: the loss ended the recording and emptied the photo queue, so
                // the user has to press the keys again.
                lost = false;
                Say("the camera is back");
            } else if (code == visualizer::kEC_ERRORABORT) {
                Say("the camera graph stopped on an error");
            }
        }
    }

    // Before quitting: the recording is finished, pending photos written.
    void Finish() {
        // Record stops here, since the flag is true.
        if (recording) {
            Record();
        }
        // Ends even if no frame comes, because CheckPhotos drops each photo at its deadline: at
        // most about 3 seconds for each one waiting.
        while (!pending_photos.empty()) {
            CheckPhotos();
            usleep(20000);
        }
        // Comes last because stopping the recording and checking the photos still use the camera.
        camera.exit(1);
    }
};

// The lines typed on standard input, read straight from the descriptor (no
// stdio buffer can hold keys back from poll).
class LineInput {
  public:
    // Reads what is there; false at end of input.
    bool Read() {
        char buffer[256];
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read or one with nothing ready leaves the input open; other errors
            // are treated like its end.
            return errno == EINTR || errno == EAGAIN;
        }
        if (n == 0) {
            return false;
        }
        // One read may bring several lines or part of one: after "p\nq" the p can be handled,
        // while the q waits for its newline.
        pending_.append(buffer, size_t(n));
        return true;
    }
    // The next complete line, if any.
    std::optional<std::string> Next() {
        size_t end = pending_.find('\n');
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }

  private:
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    cli::Args args;
    // A result of 0 or more is an exit status, and the program ends with it; a negative one means
    // carry on.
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
    // The cameras are listed before the X display is opened, so --list also works without a
    // display.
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
    // Checked before the window and the camera are started, so that a wrong folder is reported at
    // once and not at the first photo.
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
    // Asks the window manager to send a message when the window is closed instead of cutting the
    // connection, so the loop can end normally and Finish can run.
    XSetWMProtocols(display, window, &close_atom, 1);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask | ExposureMask);
    XMapWindow(display, window);
    // Waits until the server has handled the requests so far, so the window exists before it is
    // handed to the camera.
    XSync(display, False);

    platform::MessageWindow owner(window);
    viewer.owner = &owner;
    viewer.display = display;
    viewer.window = window;
    // The first camera starts in the window; another one is switched to from
    // there, so that it starts in the same window.
    bool started = viewer.camera.StartPreview(&owner) == 1;
    if (started && *device != 0) {
        // SetDevice reports success with 0, whereas StartPreview does so with 1.
        started = viewer.camera.SetDevice(int(*device)) == 0;
    }
    if (!started) {
        std::fprintf(stderr, "camera-viewer: cannot start %s\n",
                     platform::ToUtf8(names[*device]).c_str());
        XCloseDisplay(display);
        return 1;
    }
    // Leaves the bottom strip to ShowState: a window of 800 x 600 gives a picture area of 800 x
    // 582.
    viewer.camera.SetWindowPositions({0, 0, int(*width), int(*height) - kStatusHeight});
    viewer.camera_name = platform::ToUtf8(names[*device]);
    viewer.Say("showing " + viewer.camera_name +
               "; keys: p photo, r record, s size, +/- brightness, z/Z zoom, f/F focus, q quit");

    LineInput input;
    bool stdin_open = true;
    bool running = true;
    while (running) {
        // Built anew on each turn, so revents starts at 0 even if poll fails. poll ignores a
        // negative descriptor, which is how a closed standard input drops out.
        pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0},
                         {owner.EventFd(), POLLIN, 0},
                         {stdin_open ? 0 : -1, POLLIN, 0}};
        // The timeout keeps CheckPhotos running every 100 ms at the latest, since a photo's file
        // appearing wakes none of the descriptors.
        poll(fds, 3, 100);
        // Asks Xlib and not revents: calls that wait for a reply, as in ShowState, may already
        // have moved events into Xlib's own queue, where poll cannot see them.
        while (running && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress) {
                char text[8] = {};
                KeySym sym = 0;
                XLookupString(&event.xkey, text, sizeof text - 1, &sym, nullptr);
                // Escape is recognised by its key symbol and ends the loop without calling Key.
                running = sym != XK_Escape && viewer.Key(text[0]);
            } else if (event.type == ConfigureNotify) {
                viewer.camera.SetWindowPositions(
                    {0, 0, event.xconfigure.width, event.xconfigure.height - kStatusHeight});
                viewer.ShowState();
            } else if (event.type == Expose && event.xexpose.count == 0) {
                // A count of 0 marks the last of a series of Expose events, so the strip is drawn
                // once for the whole series.
                viewer.ShowState();
            } else if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == close_atom) {
                running = false;
            }
        }
        while (owner.Peek()) {
            viewer.Events();
        }
        // When the writer closes a pipe, poll may report POLLHUP without POLLIN. The read then
        // returns 0 and the descriptor is left out from the next turn on; otherwise poll would
        // return at once every time.
        if (running && stdin_open && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            // A closed input leaves the window's keys.
            stdin_open = input.Read();
        }
        // Handles all complete lines already read, since poll will not report them again. Lines
        // after a quit are dropped.
        while (running) {
            auto line = input.Next();
            if (!line) {
                break;
            }
            if (!line->empty()) {
                // Just the first character of a line counts, so "photo" acts like "p".
                running = viewer.Key((*line)[0]);
            }
        }
        viewer.CheckPhotos();
    }
    // Runs while the window still exists, because its messages are drawn there.
    viewer.Finish();
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
