// The stand-in for a host window that receives posted messages (HWND and
// PostMessage): a thread-safe queue of (message, wParam, lParam) with an
// eventfd that a host's event loop can poll. A window can also carry the id of
// a native X11 window, into which video is rendered.
//
// Any thread may Post; the host reads with Peek/Wait on its own thread. The
// object must outlive every poster: libraries that hold a window pointer stop
// posting before their own destruction returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace platform {

struct WindowMessage {
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

// Handlers for messages that are sent (answered at once) rather than posted:
// a host's list or combo box that receives "add string" and the like. The
// handler runs on the sender's thread and returns the message's result.
using SendHandler = intptr_t (*)(void* context, const WindowMessage& message);

class MessageWindow {
  public:
    // `x11_window` is the native window that video is drawn into (0 for none).
    explicit MessageWindow(unsigned long x11_window = 0);
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Queues a message; false when the window has been closed.
    bool Post(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);

    // Delivers a message to the send handler at once and returns its result
    // (0 when the window has no handler or is closed).
    intptr_t Send(uint32_t message, uintptr_t wparam = 0, intptr_t lparam = 0);
    void SetSendHandler(SendHandler handler, void* context);

    // Takes the oldest queued message, if any.
    std::optional<WindowMessage> Peek();
    // Waits up to `timeout` for a message and takes it.
    std::optional<WindowMessage> Wait(std::chrono::milliseconds timeout);
    // Number of messages waiting.
    size_t Pending() const;

    // A descriptor that is readable while messages wait (an eventfd): a host
    // adds it to its poll set. -1 if the eventfd could not be made.
    int EventFd() const { return event_fd_; }

    // Refuses further posts (a destroyed window): later Post calls return false.
    void Close();
    bool IsClosed() const;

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
