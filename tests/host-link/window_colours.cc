// Prints how many pixels of an X11 window (its children included) show a
// picture: neither the host's background (0x204060) nor black.
//   window_colours WINDOW-ID        (on $DISPLAY)
#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_colours WINDOW-ID\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    Window window = std::strtoul(argv[1], nullptr, 0);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) {
        return 1;
    }
    XImage* image =
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    long colourful = 0;
    if (image != nullptr) {
        for (int y = 0; y < attributes.height; ++y) {
            for (int x = 0; x < attributes.width; ++x) {
                unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
                colourful += p != 0x204060 && p != 0;
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    std::printf("%ld\n", colourful);
    return 0;
}
