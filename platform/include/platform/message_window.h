// <platform/message_window.h>: the host's window, as the libraries see it.
//
// The camera (<visualizer/CameraData.h>) and dictation
// (<parlance/SpeechRecognition.h>) tell their host of events by posting a
// message to the host's window, as Windows libraries post to an HWND. A
// MessageWindow is that window: a thread-safe queue of messages
// (message, wParam, lParam) with an eventfd that becomes readable while
// messages wait, so that a host adds it to its own poll loop. It may also
// carry the id of a native X11 window, into which the camera draws its
// preview.
//
//     platform::MessageWindow window(x11_id);    // or MessageWindow() without video
//     camera.StartPreview(&window);
//     pollfd p{window.EventFd(), POLLIN, 0};     // in the host's event loop
//     while (auto m = window.Peek()) { /* m->message == 0x401: camera event */ }
//
// Ownership and threads: the host makes the window and owns it; the libraries
// keep only a pointer, so the window must outlive every object it was given
// to (or that object's graph or recogniser). Any thread may Post, Send,
// Pending and Close; the host takes messages with Peek or Wait, normally on
// one thread of its own. Link tabulo::platform (pkg-config tabulo-platform);
// the camera and speech libraries bring it with them.
#pragma once

#include "platform/platform_export.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace platform {

// One posted message. The libraries post 0x401 (a camera graph event) and
// 0x466 (dictation recognised a phrase), both with parameters 0.
struct WindowMessage {
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

// Handlers for messages that are sent (answered at once) rather than posted:
// a host's list or combo box that receives "add string" and the like. The
// handler runs on the sender's thread and returns the message's result.
using SendHandler = intptr_t (*)(void* context, const WindowMessage& message);

class PLATFORM_EXPORT MessageWindow {
  public:
    // `x11_window` is the native window that video is drawn into (0 for none:
    // the camera still runs, takes photos and records, but draws nothing).
    explicit MessageWindow(unsigned long x11_window = 0);
    // Closes the eventfd. Messages still queued are dropped.
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Queues a message; false when the window has been closed.
    bool Post(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);

    // Delivers a message to the send handler at once and returns its result
    // (0 when the window has no handler or is closed).
    intptr_t Send(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);
    void SetSendHandler(SendHandler handler, void* context);

    // Takes the oldest queued message, if any, without waiting.
    std::optional<WindowMessage> Peek();
    // Waits up to `timeout` for a message and takes it.
    std::optional<WindowMessage> Wait(std::chrono::milliseconds timeout);
    // Number of messages waiting.
    size_t Pending() const;

    // A descriptor that is readable while messages wait (an eventfd): a host
    // adds it to its poll set and then takes the messages with Peek until it
    // returns nothing. Owned by the window: do not close or read it. -1 if the
    // eventfd could not be made (Wait still works).
    int EventFd() const { return event_fd_; }

    // Refuses further posts (a destroyed window): later Post calls return false.
    void Close();
    bool IsClosed() const;

    // The X11 window that video is drawn into. Set it before the window is
    // handed to a library; a camera reads it when its preview starts.
    unsigned long X11Window() const { return x11_window_; }
    void SetX11Window(unsigned long window) { x11_window_ = window; }

  private:
    void DrainEventFd();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WindowMessage> queue_;
    bool closed_ = false;
    int event_fd_ = -1;
    unsigned long x11_window_ = 0;
    SendHandler send_handler_ = nullptr;
    void* send_context_ = nullptr;
};

}  // namespace platform
