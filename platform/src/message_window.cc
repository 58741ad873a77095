/*
 * A mutex-guarded message queue that readers can poll with Peek, block on with Wait, or watch
 * through an eventfd. Post queues a message and signals both the descriptor and the condition
 * variable; taking the last message drains the descriptor. Send bypasses the queue and runs the
 * registered handler on the caller's thread. After Close, Post and Send refuse, but messages
 * already queued can still be taken.
 */
#include "platform/message_window.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

MessageWindow::MessageWindow(unsigned long x11_window)
    : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), x11_window_(x11_window) {}

MessageWindow::~MessageWindow() {
    if (event_fd_ >= 0) {
        ::close(event_fd_);
    }
}

bool MessageWindow::Post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        // Push and descriptor write share one lock: between them a reader could otherwise empty
        // the queue and drain, and the late write would leave the descriptor readable with nothing
        // queued.
        queue_.push_back({message, wparam, lparam});
        if (event_fd_ >= 0) {
            uint64_t one = 1;
            // Cannot block (non-blocking, counter far from overflow); a failure
            // would only cost a poll wake-up, the queue holds the message.
            [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
        }
    }
    cv_.notify_all();
    return true;
}

intptr_t MessageWindow::Send(uint32_t message, uintptr_t wparam, intptr_t lparam) {
    SendHandler handler;
    void* context;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || send_handler_ == nullptr) {
            return 0;
        }
        // Copied out so that the handler runs unlocked and may itself call Post or Send. The
        // context must outlive calls still running when SetSendHandler replaces it.
        handler = send_handler_;
        context = send_context_;
    }
    return handler(context, WindowMessage{message, wparam, lparam});
}

void MessageWindow::SetSendHandler(SendHandler handler, void* context) {
    std::lock_guard lock(mutex_);
    send_handler_ = handler;
    send_context_ = context;
}

void MessageWindow::DrainEventFd() {
    // Called with the lock held once the queue is empty.
    if (event_fd_ >= 0) {
        uint64_t count;
        // One read resets the whole counter: after three posts it yields 3 and leaves zero.
        [[maybe_unused]] ssize_t n = ::read(event_fd_, &count, sizeof count);
    }
}

std::optional<WindowMessage> MessageWindow::Peek() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    WindowMessage m = queue_.front();
    queue_.pop_front();
    if (queue_.empty()) {
        DrainEventFd();
    }
    return m;
}

std::optional<WindowMessage> MessageWindow::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so a message already queued
    // returns at once and a spurious wake-up does not end the wait.
    if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) {
        return std::nullopt;
    }
    WindowMessage m = queue_.front();
    queue_.pop_front();
    if (queue_.empty()) {
        DrainEventFd();
    }
    return m;
}

size_t MessageWindow::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void MessageWindow::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool MessageWindow::IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace platform
