// The camera's graph events: a queue that outlives every graph (the preview
// is rebuilt often) and posts one message 0x401 to the owner window for each
// event it queues, so the owner is told of every event once and GetEvent
// hands each out once.
//
// A lost camera is one event however many ways the loss shows (the source's
// read error, the stream errors after it, the device monitor's removal, a
// graph rebuilt while the camera is still away) until the camera is back,
// which is an event of its own (device lost, "available again").
#pragma once

#include <deque>
#include <mutex>

#include "platform/message_window.h"

namespace visualizer {

struct GraphEvent {
    long code = 0;
    long param1 = 0;
    long param2 = 0;
};

class EventQueue {
  public:
    // Events are posted to `owner` from now on (nullptr: queued only).
    void SetOwner(platform::MessageWindow* owner);
    // Queues an event and posts one message for it.
    void Post(long code, long param1 = 0, long param2 = 0);
    bool Pop(GraphEvent* event);

    // The current camera vanished: one kEC_DEVICE_LOST (param2 0) until it is
    // back. False when the loss was already reported.
    bool Lost();
    // The lost camera is back: kEC_DEVICE_LOST with param2 1 ("available
    // again"). False when it was not lost.
    bool Back();
    bool IsLost() const;
    // Another camera is current: the loss of the old one no longer matters.
    void Forget();

  private:
    void PostLocked(std::unique_lock<std::mutex>& lock, GraphEvent event);

    mutable std::mutex mutex_;
    std::deque<GraphEvent> events_;
    platform::MessageWindow* owner_ = nullptr;
    bool lost_ = false;
};

}  // namespace visualizer
