// The video window: a child X11 window of the owner's window at the preview
// rectangle, into which a video sink draws. A child window keeps the owner's
// own drawing outside the rectangle intact.
#pragma once

#include "visualizer/CameraData.h"

struct _XDisplay;

namespace visualizer {

class VideoWindow {
  public:
    VideoWindow() = default;
    ~VideoWindow();
    VideoWindow(const VideoWindow&) = delete;
    VideoWindow& operator=(const VideoWindow&) = delete;

    // True when an X display can be opened (DISPLAY).
    static bool DisplayAvailable();

    // Creates the child window of `parent` at `rect` and shows it (an empty
    // rectangle keeps it hidden). False without display or parent.
    bool Create(unsigned long parent, CRect rect);
    // Moves and resizes it.
    bool Move(CRect rect);
    // Hides and destroys it ("owner none, invisible").
    void Destroy();

    unsigned long Id() const { return window_; }

  private:
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace visualizer
