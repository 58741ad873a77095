/*
 * Keeps a child window inside a window that belongs to the host, over an X connection of its own.
 * Create checks the parent, makes the child and maps it if the rectangle has an area; Move and
 * Destroy then work on that child. Since the host may close its window at any moment, the requests
 * run inside an IgnoreErrorsScope.
 */
#include "video_window.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>

namespace visualizer {

namespace {

int IgnoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// Errors from a window that vanished (the host closed its own) are ignored
// while this is alive, instead of Xlib's default of ending the process; the
// requests are synced before the old handler returns.
class IgnoreErrorsScope {
  public:
    // The X error handler is shared by the whole process, so scopes must end in reverse order for
    // the right one to come back.
    explicit IgnoreErrorsScope(Display* display)
        : display_(display), old_(XSetErrorHandler(IgnoreXErrors)) {}
    ~IgnoreErrorsScope() {
        // Xlib buffers requests and their errors arrive later; without this sync they could reach
        // the restored handler.
        XSync(display_, False);
        XSetErrorHandler(old_);
    }
    IgnoreErrorsScope(const IgnoreErrorsScope&) = delete;
    IgnoreErrorsScope& operator=(const IgnoreErrorsScope&) = delete;

  private:
    Display* display_;
    XErrorHandler old_;
};

}  // namespace

VideoWindow::~VideoWindow() {
    Destroy();
}

bool VideoWindow::DisplayAvailable() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return false;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        return false;
    }
    XCloseDisplay(d);
    return true;
}

bool VideoWindow::Create(unsigned long parent, CRect rect) {
    // A repeated Create starts over, dropping the earlier window and connection.
    Destroy();
    if (parent == 0) {
        return false;
    }
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
        return false;
    }
    bool parent_exists;
    {
        // The inner block ends the scope before the connection may be closed below, because its
        // destructor still uses the display.
        IgnoreErrorsScope ignore(display_);
        XWindowAttributes attributes;
        parent_exists = XGetWindowAttributes(display_, parent, &attributes) != 0;
    }
    if (!parent_exists) {
        XCloseDisplay(display_);
        display_ = nullptr;
        return false;
    }
    IgnoreErrorsScope ignore(display_);
    // X rejects a width or height of zero, so an empty rectangle yields a window of at least 1 by
    // 1 that stays unmapped until Move gives it an area.
    window_ = XCreateSimpleWindow(display_, parent, rect.left, rect.top,
                                  static_cast<unsigned>(std::max(1, rect.Width())),
                                  static_cast<unsigned>(std::max(1, rect.Height())), 0, 0,
                                  BlackPixel(display_, DefaultScreen(display_)));
    if (rect.Width() > 0 && rect.Height() > 0) {
        XMapWindow(display_, window_);
    }
    return window_ != 0;
}

bool VideoWindow::Move(CRect rect) {
    if (display_ == nullptr || window_ == 0) {
        return false;
    }
    IgnoreErrorsScope ignore(display_);
    if (rect.Width() > 0 && rect.Height() > 0) {
        XMoveResizeWindow(display_, window_, rect.left, rect.top,
                          static_cast<unsigned>(rect.Width()),
                          static_cast<unsigned>(rect.Height()));
        XMapWindow(display_, window_);
    } else {
        XUnmapWindow(display_, window_);
    }
    return true;
}

void VideoWindow::Destroy() {
    if (display_ == nullptr) {
        return;
    }
    if (window_ != 0) {
        IgnoreErrorsScope ignore(display_);
        XUnmapWindow(display_, window_);
        XDestroyWindow(display_, window_);
        window_ = 0;
    }
    XCloseDisplay(display_);
    display_ = nullptr;
}

}  // namespace visualizer
